// SPDX-License-Identifier: BSD-3-Clause
// The error calls of the embedded host, apart from the array calls: they make the
// host's error library (libmex) where the host is built as libraries.
#include <cstdarg>
#include <cstdio>

#include "embedded_host.h"

extern "C" {

void mexErrMsgTxt(const char* text) { throw embedded_host::call_error("", text); }

void mexErrMsgIdAndTxt(const char* id, const char* format, ...)
{
    char text[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    throw embedded_host::call_error(id, text);
}

} // extern "C"
