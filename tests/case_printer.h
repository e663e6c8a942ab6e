// Parameterised test cases print as their name, so that test listings (and
// CTest's names) show "Suite.Test/name" rather than the case's raw bytes.
#pragma once

#include <ostream>

#define NB_PRINT_CASE(Type, expr)                                     \
    [[maybe_unused]] void PrintTo(const Type &c, std::ostream *os)   \
    {                                                                 \
        *os << expr;                                                  \
    }
