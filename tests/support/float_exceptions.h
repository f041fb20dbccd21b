// The invalid-operation exception, as a host that unmasks it sees it.
#pragma once

#include <cfenv>

namespace kvtest {

/// For its scope, the invalid-operation exception is trapped where glibc lets a
/// test unmask it (a raise ends the test program with SIGFPE, as a host in a
/// debug build would end); everywhere, Raised() tells whether it was raised.
/// Some hosts unmask it: reading a value, whatever it holds, must not raise it.
class InvalidOperationWatch {
public:
    InvalidOperationWatch() {
        std::feclearexcept(FE_ALL_EXCEPT);
#if defined(__GLIBC__)
        feenableexcept(FE_INVALID);
#endif
    }
    ~InvalidOperationWatch() {
#if defined(__GLIBC__)
        fedisableexcept(FE_INVALID);
#endif
        std::feclearexcept(FE_ALL_EXCEPT);
    }
    InvalidOperationWatch(const InvalidOperationWatch&) = delete;
    InvalidOperationWatch& operator=(const InvalidOperationWatch&) = delete;

    bool Raised() const { return std::fetestexcept(FE_INVALID) != 0; }
};

}  // namespace kvtest
