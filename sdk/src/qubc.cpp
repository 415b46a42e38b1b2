// qubc: assembles one device source into a ".gp" container.
//
//   qubc --target vuq21 [-O...] [-DNAME[=VALUE]...] SOURCE -o OUTPUT.gp

#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

#include "assembler.hpp"
#include "container.hpp"
#include "elf_writer.hpp"
#include "metadata.hpp"
#include "util.hpp"
#include "vuq/support/standard_descriptors.hpp"

namespace {

// Reports the message on standard error and returns 1, so main can return the result as its exit
// status.
int fail(const std::string& message) {
    std::cerr << "qubc: error: " << message << "\n";
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Before the container is opened where a closed standard error would
    // have been, and got the messages.
    if (const auto held = vuq::hold_closed_standard_descriptors(); !held)
        return fail(std::string("cannot fill a closed standard descriptor: ") +
                    std::strerror(held.error()));
    std::string target, source, output;
    qub::Defines defines;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Both options take the next argument as their value; if one is given twice, the last
        // value wins.
        if (arg == "--target" || arg == "-o") {
            if (i + 1 >= argc)
                return fail(arg + " needs a value");
            (arg == "-o" ? output : target) = argv[++i];
        } else if (arg.starts_with("-O")) {
            // Optimisation levels mean nothing to an assembler.
        } else if (arg.starts_with("-D")) {
            // -DNAME gives NAME the value 1, and -DNAME=VALUE gives it the text after the first
            // '='. A later -D of the same name replaces the earlier one.
            const std::string def = arg.substr(2);
            const auto eq = def.find('=');
            const std::string name = def.substr(0, eq);
            if (name.empty())
                return fail("bad define " + arg);
            defines[name] = eq == std::string::npos ? "1" : def.substr(eq + 1);
        } else if (arg.starts_with("-")) {
            return fail("unknown option " + arg);
        } else if (source.empty()) {
            source = arg;
        } else {
            return fail("more than one source");
        }
    }
    // This also fails when --target was never given, because target is then empty.
    if (target != "vuq21")
        return fail("unsupported target '" + target + "'");
    if (source.empty())
        return fail("no source");
    if (output.empty())
        return fail("no output (-o)");

    const auto text = qub::read_file(source);
    if (!text)
        return fail("cannot read " + source);
    auto module = qub::assemble(*text, defines);
    if (!module)
        return fail(source + ": " + module.error());

    // The object records only the source's file name, while the metadata keeps the path as it was
    // given.
    const qub::Container container{
        target, qub::write_object(*module, std::filesystem::path(source).filename().string()),
        qub::metadata_json(*module, target, source, defines)};
    // write_file puts the output in place with one rename, so a failed write leaves any existing
    // output file untouched.
    if (!qub::write_file(output, qub::write_container(container)))
        return fail("cannot write " + output);
    return 0;
}
