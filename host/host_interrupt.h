// SPDX-License-Identifier: BSD-3-Clause
// Whether the host has an interrupt pending (the user pressed Ctrl-C), asked by long calls
// on the calling thread between pieces of their work. Included by the gateways only, with
// the host binding's defines.
//
// Nothing is bound at link time, so that a module loads in every host version: the
// host's flag is looked up once, at the first question.
// - MATLAB: utIsInterruptPending() of its libut.
// - Octave: its interrupt state, an int that is positive while an interrupt is pending
//   (octave_interrupt_state of liboctave, in every version from 7 on).
// - The embedded host: the hook a test sets (embedded_host::set_interrupt_hook).
// A host that has neither is never interrupted.
//
// The module only reads the flag, and leaves it pending. Once the call has released
// everything, it ends as the host's own commands end on Ctrl-C where the host lets a
// module do that (hand_interrupt_to_host: Octave, whose try/catch would otherwise clear
// the pending interrupt along with the error, so that a loop of calls that catches
// errors would go on), and with the error PREFIX:interrupted elsewhere.
#pragma once

#if defined(MEXHOST_EMBEDDED)
#include "embedded_host.h"
#elif defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace gateway {

#if defined(MEXHOST_EMBEDDED)

inline bool interrupt_pending() { return embedded_host::interrupt_pending(); }

inline void hand_interrupt_to_host() {}

#else

namespace interrupt_detail {

using matlab_pending = bool (*)();
using octave_signal_handler = void (*)();

struct lookup {
    matlab_pending matlab = nullptr;
    const volatile int* octave_state = nullptr;
    // Octave's own reaction to a pending signal: while an interrupt is pending it throws
    // the interpreter's interrupt exception, which ends the command and every script
    // around it, as Ctrl-C does in Octave's own functions.
    octave_signal_handler octave_handle = nullptr;

    lookup()
    {
#if defined(_WIN32)
        if (HMODULE ut = GetModuleHandleA("libut.dll"))
            matlab = reinterpret_cast<matlab_pending>(
                reinterpret_cast<void*>(GetProcAddress(ut, "utIsInterruptPending")));
#else
        matlab = reinterpret_cast<matlab_pending>(dlsym(RTLD_DEFAULT, "utIsInterruptPending"));
        if (matlab == nullptr) {
            octave_state = static_cast<const volatile int*>(dlsym(RTLD_DEFAULT, "octave_interrupt_state"));
            if (octave_state != nullptr)
                octave_handle = reinterpret_cast<octave_signal_handler>(
                    dlsym(RTLD_DEFAULT, "octave_handle_signal"));
        }
#endif
    }
};

inline const lookup& host()
{
    static const lookup found;
    return found;
}

} // namespace interrupt_detail

inline bool interrupt_pending()
{
    const interrupt_detail::lookup& host = interrupt_detail::host();
    if (host.matlab != nullptr)
        return host.matlab();
    if (host.octave_state != nullptr) {
        // Written by the host's signal handling, which may run on another thread.
#if defined(__GNUC__)
        return __atomic_load_n(host.octave_state, __ATOMIC_RELAXED) > 0;
#else
        return *host.octave_state > 0;
#endif
    }
    return false;
}

// Called on the calling thread after everything of the call is released; returns when
// the host has no such reaction or nothing is pending any more.
inline void hand_interrupt_to_host()
{
    const interrupt_detail::lookup& host = interrupt_detail::host();
    if (host.octave_handle != nullptr && interrupt_pending())
        host.octave_handle();
}

#endif

} // namespace gateway
