// qub-objdump: reads a ".gp" container.
//
//   qub-objdump extract vuq21 FILE.gp    the ELF object on standard output
//   qub-objdump metadata vuq21 FILE.gp   metadata JSON on standard output

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "container.hpp"
#include "util.hpp"
#include "vuq/support/standard_descriptors.hpp"

namespace {

int fail(const std::string& message) {
    std::cerr << "qub-objdump: error: " << message << "\n";
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Before the container is opened where a closed standard output would
    // have been, and got the bytes meant for it.
    if (const auto held = vuq::hold_closed_standard_descriptors(); !held)
        return fail(std::string("cannot fill a closed standard descriptor: ") +
                    std::strerror(held.error()));
    if (argc != 4)
        return fail("usage: qub-objdump extract|metadata TARGET FILE.gp");
    const std::string mode = argv[1], target = argv[2], path = argv[3];
    if (mode != "extract" && mode != "metadata")
        return fail("unknown mode " + mode);
    const auto text = qub::read_file(path);
    if (!text)
        return fail("cannot read " + path);
    auto container = qub::read_container(std::vector<std::uint8_t>(text->begin(), text->end()));
    if (!container)
        return fail(path + ": " + container.error());
    if (container->target != target) {
        return fail(path + " was built for " + container->target + ", not " + target);
    }
    if (mode == "extract") {
        std::fwrite(container->object.data(), 1, container->object.size(), stdout);
    } else {
        std::fwrite(container->metadata.data(), 1, container->metadata.size(), stdout);
    }
    if (std::fflush(stdout) != 0)
        return fail("cannot write standard output");
    return 0;
}
