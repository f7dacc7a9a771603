// SPDX-License-Identifier: BSD-3-Clause
// The version export that hosts on Linux look for beside mexFunction. Linked into
// every module; the version script puts both exports under the symbol version MEX.
extern "C" __attribute__((visibility("default"))) const char* mexVersion(void)
{
    return "MATLAB R14 native";
}
