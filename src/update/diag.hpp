#pragma once
// Diagnostic lines of the update subsystem (standard output, one write per line).
#include <iostream>
#include <string>

namespace update {

inline void Println(const std::string& line) {
    std::cout << line + "\n" << std::flush;
}

}  // namespace update
