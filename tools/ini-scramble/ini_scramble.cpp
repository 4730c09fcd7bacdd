// ini-scramble: reads an installation INI and writes it as a scrambled block,
// optionally after the contents of a host file.
// Usage: ini-scramble INPUT.ini OUTPUT [HOST-FILE]
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "ini_scramble.h"

namespace {

bool ReadAll(const char* path, std::string* text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    text->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        std::cerr << "usage: ini-scramble INPUT.ini OUTPUT [HOST-FILE]\n";
        return 2;
    }
    std::string text;
    std::string host;
    if (!ReadAll(argv[1], &text)) {
        std::cerr << "ini-scramble: cannot read " << argv[1] << "\n";
        return 1;
    }
    if (argc == 4 && !ReadAll(argv[3], &host)) {
        std::cerr << "ini-scramble: cannot read " << argv[3] << "\n";
        return 1;
    }
    if (text.size() > 9999999999ULL) {
        std::cerr << "ini-scramble: " << argv[1] << " is too large\n";
        return 1;
    }
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    const std::string scrambled = tiveox::ScrambleIni(text, host);
    out.write(scrambled.data(), static_cast<std::streamsize>(scrambled.size()));
    if (!out) {
        std::cerr << "ini-scramble: cannot write " << argv[2] << "\n";
        return 1;
    }
    return 0;
}
