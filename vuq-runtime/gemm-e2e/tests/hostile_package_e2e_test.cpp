// Packages crafted to make the program allocate without bound, loaded with
// VUQ_GEMM_LOAD_PACKAGE: each is refused with its own message and status 101
// before it costs memory or touches the card. Outside AddressSanitizer builds
// (which reserve terabytes of address space up front) the runs are also held
// to a small address space, which no refused package comes near. Memory that
// runs out anyway is the allocation-failure test's subject.

#include <functional>
#include <span>

#include "gemm_program_fixture.hpp"
#include "test_support.hpp"
#include "vuq/package/application.capnp.h"
#include "vuq/package/application.hpp"
#include "zero_frame.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define VUQ_TEST_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VUQ_TEST_ADDRESS_SANITIZER 1
#endif
#endif

namespace vuq {
namespace {

using namespace e2e;
namespace wire = package::wire;

#ifdef VUQ_TEST_ADDRESS_SANITIZER
constexpr bool address_sanitizer = true;
#else
constexpr bool address_sanitizer = false;
#endif

// Address space for a run that must stay small: the program with its
// libraries and one tile engine thread fits, the simulated card's tile memory
// (about 900 MiB) does not.
constexpr rlim_t small_address_space = rlim_t{256} << 20;
constexpr const char* one_thread_card = "sim:vuq0?threads=1";

capnp::Data::Reader as_data(std::span<const u8> bytes) {
    return {bytes.data(), bytes.size()};
}

void set_slices(capnp::List<wire::HostSlice>::Builder out,
                const std::vector<package::HostSlice>& slices) {
    for (u32 i = 0; i < out.size(); ++i) {
        out[i].setPage(slices[i].page);
        out[i].setPageOffset(slices[i].page_offset);
        out[i].setFileOffset(slices[i].file_offset);
        out[i].setSize(slices[i].size);
    }
}

// Stores the numbers of `host` over a message holding the same lists.
void set_host_exchange(wire::HostExchange::Builder out, const package::HostExchange& host) {
    out.setStartupMark(host.startup_mark);
    for (u32 i = 0; i < out.getPages().size(); ++i) {
        out.getPages()[i].setIndex(host.pages[i].index);
        out.getPages()[i].setSize(host.pages[i].size);
    }
    for (u32 i = 0; i < out.getCalls().size(); ++i) {
        set_slices(out.getCalls()[i].getInputs(), host.calls[i].inputs);
        set_slices(out.getCalls()[i].getOutputs(), host.calls[i].outputs);
    }
}

// A change to the host exchange of the package.
using HostEdit = std::function<void(package::HostExchange&)>;

class HostilePackage : public GemmProgram {
  protected:
    // The 64 package, as the program writes it.
    void SetUp() override {
        GemmProgram::SetUp();
        const fs::path saved = directory_ / "base.vuqpkg";
        const ProgramRun packaged =
            run({{"VUQ_GEMM_PACKAGE", saved.string()}, {"VUQ_GEMM_PACKAGE_ONLY", ""}});
        ASSERT_EQ(packaged.status, 0) << packaged.err;
        const std::string text = read_text(saved);
        base_.assign(text.begin(), text.end());
        auto read = package::testing::read_from_bytes(base_);
        ASSERT_TRUE(read) << read.error().display();
        app_ = *std::move(read);
    }

    // The package file `name` written with `edit` applied to the message.
    fs::path craft(const std::string& name,
                   const std::function<void(wire::Application::Builder)>& edit) {
        const std::vector<u8> bytes = package::testing::edit_message(base_, edit);
        const fs::path path = directory_ / name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    // The package with its host exchange changed by `edit` and a build digest
    // that matches the change, so that nothing but the new numbers is wrong.
    fs::path craft_host(const std::string& name, const HostEdit& edit) {
        package::Application changed = app_;
        edit(changed.host_exchange);
        const package::Digest digest = changed.build_digest();
        return craft(name, [&](wire::Application::Builder root) {
            set_host_exchange(root.getHostExchange(), changed.host_exchange);
            root.setBuildDigest(as_data(digest));
        });
    }

    // The run's limits: a small address space where it can be set. The card
    // runs one tile engine thread, so the space needed before the load does
    // not grow with the number of cores.
    static RunOptions small() {
        if (address_sanitizer)
            return {};
        return {.file_size_limit = std::nullopt, .address_space_limit = small_address_space};
    }

    std::vector<u8> base_;  // the package file as the program wrote it
    package::Application app_;
};

TEST_F(HostilePackage, CraftingAloneChangesNothing) {
    // The crafted packages below differ from the program's own only in the
    // numbers they change.
    ASSERT_EQ(app_.host_exchange.calls.size(), 1u);
    EXPECT_EQ(app_.host_exchange.calls[0].name, "graph");
    EXPECT_FALSE(app_.host_exchange.calls[0].inputs.empty());
    EXPECT_FALSE(app_.host_exchange.calls[0].outputs.empty());
    EXPECT_GE(app_.host_exchange.pages.size(), 2u);
    const fs::path same = craft_host("same.vuqpkg", [](package::HostExchange&) {});
    auto read = package::Application::read(UniqueFd(::open(same.c_str(), O_RDONLY | O_CLOEXEC)));
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(*read, app_);
}

TEST_F(HostilePackage, IsRefusedWhenReadWithItsOwnMessage) {
    constexpr u64 four_gib = u64{1} << 32;
    const struct {
        const char* name;
        std::function<fs::path()> craft;
        const char* message;
    } cases[] = {
        {"bomb.vuqpkg",
         [this] {
             return craft("bomb.vuqpkg", [](wire::Application::Builder root) {
                 auto blob = root.getBlobs()[0];
                 const std::vector<u8> frame = package::testing::zero_frame(4 * (u64{1} << 30));
                 blob.setCodec(wire::BlobCodec::ZSTD);
                 blob.setData(as_data(frame));
                 blob.setUncompressedSize(4 * (u64{1} << 30));
             });
         },
         "blobs hold more than the 1073741824 bytes allowed for a package"},
        {"far-output.vuqpkg",
         [this] {
             return craft_host("far-output.vuqpkg", [](package::HostExchange& host) {
                 host.calls[0].outputs[0].file_offset = u64{1} << 50;
             });
         },
         "host call graph outputs exceed 4294967296 bytes"},
        {"far-input.vuqpkg",
         [this] {
             return craft_host("far-input.vuqpkg", [](package::HostExchange& host) {
                 host.calls[0].inputs[0].file_offset = four_gib;
             });
         },
         "host call graph inputs exceed 4294967296 bytes"},
        {"huge-page.vuqpkg",
         [this] {
             return craft_host("huge-page.vuqpkg", [](package::HostExchange& host) {
                 host.pages[0].size = 5 * (four_gib / 4);
             });
         },
         "host page 0 is empty or larger than 4294967295 bytes"},
        {"empty-page.vuqpkg",
         [this] {
             return craft_host("empty-page.vuqpkg",
                               [](package::HostExchange& host) { host.pages[1].size = 0; });
         },
         "host page 1 is empty or larger than 4294967295 bytes"},
        {"wide-pages.vuqpkg",
         [this] {
             return craft_host("wide-pages.vuqpkg", [](package::HostExchange& host) {
                 host.pages[0].size = four_gib - 1;
                 host.pages[1].size = four_gib - 1;
             });
         },
         "host pages add up to more than 4294967296 bytes"},
        {"mark.vuqpkg",
         [this] {
             return craft_host("mark.vuqpkg",
                               [](package::HostExchange& host) { host.startup_mark = 0x10000; });
         },
         "host startup mark 65536 is larger than 65535"},
    };
    for (const auto& c : cases) {
        const fs::path path = c.craft();
        const ProgramRun run = this->run(
            {{"VUQ_GEMM_LOAD_PACKAGE", path.string()}, {"VUQ_DEVICE", one_thread_card}}, small());
        EXPECT_EQ(run.status, 101) << c.name << ": " << run.err;
        EXPECT_EQ(run.err, fmt::format("vuq-gemm-e2e: read {}: invalid package: {}\n",
                                       path.string(), c.message));
        EXPECT_TRUE(run.with_message("loading application").empty()) << c.name;
    }
}

}  // namespace
}  // namespace vuq
