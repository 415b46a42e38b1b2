// vuq-sim-mkconfig TABLE IMAGE: writes the simulated card's configuration image
// from its text table.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "vuq/sim/config_image.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: vuq-sim-mkconfig TABLE IMAGE\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "vuq-sim-mkconfig: cannot read %s\n", argv[1]);
        return 1;
    }
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto records = vuq::sim::parse_config_table(text);
    if (!records) {
        std::fprintf(stderr, "vuq-sim-mkconfig: %s:%zu: %s\n", argv[1], records.error().line,
                     records.error().message.c_str());
        return 1;
    }
    const auto image = vuq::sim::config_image(*records);
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(image.data()),
              static_cast<std::streamsize>(image.size()));
    out.close();
    if (!out) {
        std::fprintf(stderr, "vuq-sim-mkconfig: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
