/*
 * Tests the package file round trip and the reader's refusals using writes and reads in memory.
 * Most cases write realistic_package to bytes, change one field of the Cap'n Proto message through
 * edit_message, read it back, and compare the text from describe with the expected error. Other
 * cases build raw messages by hand to reach the framing and size limits. Some compare the
 * program's message builder and wire layout with the Cap'n Proto library's, and one decodes a
 * written file with the external capnp tool. The log capture and the peak resident memory are
 * checked where the order of work matters.
 */
#include <capnp/any.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "blob_codec.hpp"
#include "child_process.hpp"
#include "message_io.hpp"
#include "sha256.hpp"
#include "test_support.hpp"
#include "vuq/package/application.hpp"
#include "vuq/support/le.hpp"
#include "vuq/support/log.hpp"
#include "zero_frame.hpp"

extern char** environ;

namespace vuq::package {
namespace {

using testing::bytes_of;
using testing::edit_message;
using testing::MemoryFile;
using testing::noise;
using testing::read_from_bytes;
using testing::realistic_package;
using testing::write_to_bytes;

using Edit = std::function<void(wire::Application::Builder)>;

// The written package with one edit, read back.
Result<Application> read_edited(const Application& app, const Edit& edit) {
    // Writes, edits the encoded message in place and reads the result, so each case runs the real
    // reader on a message the writer produced.
    return read_from_bytes(edit_message(write_to_bytes(app), edit));
}

// Copies the written blobs aside for checks of their encoding.
struct StoredBlob {
    std::vector<u8> sha256;
    // The size as written. For RAW blobs the reader does not use it, as BlobChecks and the limit
    // test show.
    u64 uncompressed_size;
    wire::BlobCodec codec;
    std::vector<u8> data;
};

// Uses edit_message only to walk the blobs. The callback changes nothing, so the edited bytes are
// discarded.
std::vector<StoredBlob> stored_blobs(const std::vector<u8>& bytes) {
    std::vector<StoredBlob> out;
    edit_message(bytes, [&](wire::Application::Builder root) {
        for (auto blob : root.getBlobs()) {
            const auto sha = blob.getSha256();
            const auto data = blob.getData();
            out.push_back({{sha.begin(), sha.end()},
                           blob.getUncompressedSize(),
                           blob.getCodec(),
                           {data.begin(), data.end()}});
        }
    });
    return out;
}

// Flattens a read result to "read" or to the error's debug text. The expected strings use that
// form, such as Invalid("...").
std::string describe(const Result<Application>& result) {
    return result ? "read" : result.error().debug();
}

// The bytes that the blobs after the first hold once read.
u64 stored_bytes_after_first(wire::Application::Builder root) {
    u64 total = 0;
    // Blob 0 is skipped, so a test can set its recorded size to exactly the limit minus this
    // total. ZSTD blobs count their recorded size and RAW blobs their data length, the same split
    // the reader's total uses.
    for (u32 i = 1; i < root.getBlobs().size(); ++i) {
        auto blob = root.getBlobs()[i];
        total += blob.getCodec() == wire::BlobCodec::ZSTD ? blob.getUncompressedSize()
                                                          : blob.getData().size();
    }
    return total;
}

// The most memory this process has held at once so far.
u64 peak_resident_bytes() {
    rusage usage{};
    EXPECT_EQ(::getrusage(RUSAGE_SELF, &usage), 0);
    // ru_maxrss is in kibibytes on Linux and is converted to bytes. The value only grows, so
    // callers compare differences.
    return static_cast<u64>(usage.ru_maxrss) * 1024;
}

TEST(PackageFile, RealisticPackageRoundTrips) {
    const Application app = realistic_package();
    ASSERT_TRUE(app.validate());
    log::Capture capture;
    const auto bytes = write_to_bytes(app);
    const auto read = read_from_bytes(bytes);
    ASSERT_TRUE(read) << read.error().display();

    // Only the events of writing and reading: the checks below log too.
    std::vector<std::string> messages;
    for (const auto& event : capture.events()) {
        if (event.target == "vuq_package")
            messages.push_back(event.message);
    }
    // The expected sequence is one start event, one encode event per blob in blob order, then the
    // end of writing and the two reading events.
    std::vector<std::string> expected = {"writing application package"};
    expected.insert(expected.end(), app.blobs.size(), "encoded package blob");
    expected.insert(expected.end(), {"application package written", "reading application package",
                                     "application package read"});
    EXPECT_EQ(messages, expected);
    const auto writing = capture.with_message("writing application package");
    // realistic_package has 5 tiles and 7 blobs, and these counts are checked in both the writing
    // and the reading events.
    EXPECT_EQ(writing[0].fields, (std::vector<log::Field>{log::Field("tiles", usize{5}),
                                                          log::Field("blobs", usize{7})}));
    const auto encoded = capture.with_message("encoded package blob");
    EXPECT_EQ(encoded[0].level, log::Level::Debug);
    EXPECT_EQ(encoded[0].fields[0], log::Field("blob", usize{0}));
    EXPECT_EQ(encoded[0].fields[1], log::Field("raw_bytes", usize{4096}));
    // Only the field name is fixed for the compressed size, since the exact compressed length
    // depends on the compressor.
    EXPECT_EQ(encoded[0].fields[2].name, "compressed_bytes");
    const auto written = capture.with_message("application package written");
    EXPECT_EQ(written[0].fields,
              (std::vector<log::Field>{log::Field("digest", hex_digest(app.build_digest()))}));
    const auto done = capture.with_message("application package read");
    EXPECT_EQ(done[0].fields,
              (std::vector<log::Field>{log::Field("tiles", usize{5}), log::Field("blobs", usize{7}),
                                       log::Field("compiler", "0.1.0+gemm")}));

    EXPECT_EQ(*read, app);
    for (usize i = 0; i < read->blobs.size(); ++i) {
        // After reading, blob_indices must map each digest back to its position.
        EXPECT_EQ(read->blob_indices.at(read->blobs[i].digest), i);
    }
    EXPECT_EQ(read->build_digest(), app.build_digest());
    for (const TileImage& tile : app.tiles) {
        EXPECT_EQ(read->tile_image(tile.physical_tile), app.tile_image(tile.physical_tile));
    }
    // A package that was read deduplicates against its blobs.
    Application again = *read;
    // add_blob finds bytes identical to blob 0 through the digest index the reader rebuilt, and
    // returns the existing index instead of appending.
    EXPECT_EQ(again.add_blob(app.blobs[0].bytes), 0u);
}

TEST(PackageFile, InvalidPackageWritesNothingAndLogsNothing) {
    MemoryFile file;
    log::Capture capture;
    // A default Application has no tiles, so validation fails before anything is written or
    // logged.
    const auto result = Application{}.write(file.handle());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "invalid package: application has no tiles");
    EXPECT_TRUE(file.bytes().empty());
    EXPECT_TRUE(capture.events().empty());
}

TEST(PackageFile, FailingStreamIsACapnpError) {
    const Application app = realistic_package();
    log::Capture capture;
    // Writing to /dev/full fails with ENOSPC. The test expects that OS error inside an error of
    // the Capnp kind, and no event for a finished write.
    const auto result = app.write(UniqueFd(::open("/dev/full", O_WRONLY | O_CLOEXEC)));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), PackageError::Kind::Capnp);
    EXPECT_EQ(result.error().os_error(), ENOSPC);
    EXPECT_TRUE(capture.with_message("application package written").empty());
}

// Bytes whose blob frame is exactly as long as they are.
std::vector<u8> frame_as_long_as_bytes() {
    // Tries noise lengths and lengths of zero runs with a fixed seed, looking for an input whose
    // compressed frame is exactly as long as the input. That is the tie case for choosing the
    // codec.
    for (usize noisy = 16; noisy < 200; ++noisy) {
        for (usize run = 1; run < 64; ++run) {
            auto bytes = noise(noisy, 99);
            bytes.insert(bytes.end(), run, 0);
            if (compress_blob(bytes)->size() == bytes.size())
                return bytes;
        }
    }
    ADD_FAILURE() << "no input found";
    return {};
}

TEST(PackageFile, BlobsAreStoredCompressedOnlyWhenThatIsShorter) {
    Application app = realistic_package();
    // The tie blob is appended to the package, and the check below shows a tie is stored RAW:
    // compression is kept only when it is strictly shorter.
    const auto tie = frame_as_long_as_bytes();
    const u64 tie_blob = app.add_blob(tie);
    const auto stored = stored_blobs(write_to_bytes(app));
    ASSERT_EQ(stored.size(), app.blobs.size());
    // Runtime: compressible; empty: raw; tile data: noise.
    EXPECT_EQ(stored[0].codec, wire::BlobCodec::ZSTD);
    EXPECT_LT(stored[0].data.size(), 4096u);
    EXPECT_EQ(stored[0].uncompressed_size, 4096u);
    EXPECT_EQ(stored[1].codec, wire::BlobCodec::RAW);
    EXPECT_TRUE(stored[1].data.empty());
    EXPECT_EQ(stored[1].uncompressed_size, 0u);
    // Even the empty blob stores the SHA-256 of zero bytes rather than an empty digest.
    const Digest empty = sha256({});
    EXPECT_EQ(stored[1].sha256, std::vector<u8>(empty.begin(), empty.end()));
    EXPECT_EQ(stored[2].codec, wire::BlobCodec::RAW);
    EXPECT_EQ(stored[2].data, app.blobs[2].bytes);
    EXPECT_EQ(stored[tie_blob].codec, wire::BlobCodec::RAW);
    EXPECT_EQ(stored[tie_blob].data, tie);
}

// The writer compresses blob after blob with one context; each frame must be
// the one a fresh context makes.
TEST(PackageFile, OneCompressorGivesEveryBlobTheFrameOfAFreshContext) {
    // Runs of 1000 equal bytes make long data that compresses well. It appears twice, with noise,
    // empty and small blobs between, so any state the context carried from one call to the next
    // would show in a later frame.
    std::vector<u8> long_runs(100'000);
    for (usize i = 0; i < long_runs.size(); ++i)
        long_runs[i] = static_cast<u8>(i / 1000);
    const std::vector<std::vector<u8>> blobs{long_runs,        noise(300, 5),          {},
                                             noise(70'000, 6), std::vector<u8>(40, 7), long_runs};
    BlobCompressor compressor;
    for (usize i = 0; i < blobs.size(); ++i) {
        const std::vector<u8>& bytes = blobs[i];
        // The reference frame comes from ZSTD_compress at the same level, sized by
        // ZSTD_compressBound and trimmed to the returned length.
        std::vector<u8> fresh(ZSTD_compressBound(bytes.size()));
        fresh.resize(ZSTD_compress(fresh.data(), fresh.size(), bytes.data(), bytes.size(),
                                   blob_compression_level));
        const auto frame = compressor.compress(bytes);
        ASSERT_TRUE(frame.has_value()) << i;
        EXPECT_TRUE(std::ranges::equal(*frame, fresh)) << i;
    }
}

struct HeaderCase {
    const char* name;
    Edit edit;
    std::string expected;
};

TEST(PackageFile, HeaderMustMatch) {
    // Every header mismatch gives this same Invalid text, including one step either side of the
    // tile memory base and size.
    const std::string incompatible = "Invalid(\"incompatible package header\")";
    const char bad_utf8[] =
        "vu\xff"
        "21";
    // The length is sizeof minus one, leaving out the array's terminating NUL.
    const capnp::Text::Reader bad_target(bad_utf8, sizeof bad_utf8 - 1);
    const HeaderCase cases[] = {
        {"schema version 1", [](auto r) { r.setSchemaVersion(1); }, incompatible},
        {"schema version 3", [](auto r) { r.setSchemaVersion(3); }, incompatible},
        {"other target", [](auto r) { r.setTarget("vuq22"); }, incompatible},
        {"missing target", [](auto r) { r.disownTarget(); }, incompatible},
        {"base - 1", [](auto r) { r.setTileMemoryBase(0x4bfff); }, incompatible},
        {"base + 1", [](auto r) { r.setTileMemoryBase(0x4c001); }, incompatible},
        {"size - 1", [](auto r) { r.setTileMemorySize(0x9bfff); }, incompatible},
        {"size + 1", [](auto r) { r.setTileMemorySize(0x9c001); }, incompatible},
        {"target not UTF-8", [&](auto r) { r.setTarget(bad_target); },
         "Utf8(\"invalid byte sequence in target\")"},
        {"version checked before the target text",
         [&](auto r) {
             // With both a wrong version and a target that is not UTF-8, the error is the header
             // mismatch, so the version is compared before the target is decoded.
             r.setSchemaVersion(1);
             r.setTarget(bad_target);
         },
         incompatible},
    };
    const Application app = realistic_package();
    for (const HeaderCase& c : cases) {
        EXPECT_EQ(describe(read_edited(app, c.edit)), c.expected) << c.name;
    }
}

TEST(PackageFile, StoredTextsMustBeUtf8) {
    const char bad[] = "\xc0\x80";  // an overlong NUL
    const capnp::Text::Reader text(bad, sizeof bad - 1);
    // One edit per kind of stored text. Each must fail as a Utf8 error, whatever part of the
    // package holds the text.
    const Edit edits[] = {
        [&](auto r) { r.setCompilerVersion(text); },
        [&](auto r) { r.getInputs()[0].setName(text); },
        [&](auto r) { r.getWeights()[0].setDtype(text); },
        [&](auto r) { r.getHostExchange().getCalls()[0].setName(text); },
        [&](auto r) { r.getEntryPoints()[1].setName(text); },
    };
    const Application app = realistic_package();
    for (const Edit& edit : edits) {
        const auto result = read_edited(app, edit);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), PackageError::Kind::Utf8) << result.error().display();
    }
}

TEST(PackageFile, BlobChecks) {
    const Application app = realistic_package();
    // The runtime blob is the one stored compressed, and the frame edits below rely on that.
    const auto runtime = stored_blobs(write_to_bytes(app))[0];
    ASSERT_EQ(runtime.codec, wire::BlobCodec::ZSTD);
    // The package with other content in its runtime blob, and an edit that
    // stores that content as a zstd frame of `recorded` bytes with matching
    // blob and build digests.
    auto with_runtime = [&](const std::vector<u8>& content) {
        Application changed = app;
        // The digest index entry is replaced along with the blob, so the expected value compares
        // equal to what the reader rebuilds.
        changed.blob_indices.erase(changed.blobs[0].digest);
        changed.blobs[0] = Blob{sha256(content), content};
        changed.blob_indices.emplace(changed.blobs[0].digest, 0);
        return changed;
    };
    auto with_frame_of = [&](const std::vector<u8>& content, u64 recorded) -> Edit {
        // The blob digest and the build digest are computed for the new content, so only the
        // recorded size can differ from a consistent package.
        const std::vector<u8> frame = *compress_blob(content);
        const Digest build = with_runtime(content).build_digest();
        return [frame, content, recorded, build](auto r) {
            auto blob = r.getBlobs()[0];
            blob.setData(as_data(frame));
            blob.setUncompressedSize(recorded);
            blob.setSha256(as_data(sha256(content)));
            r.setBuildDigest(as_data(build));
        };
    };
    auto longer = app.blobs[0].bytes;
    longer.push_back(7);
    const auto shorter = std::vector<u8>(app.blobs[0].bytes.begin(), app.blobs[0].bytes.end() - 1);

    // A recorded size one short of the content fails in the decompressor with an Io error, because
    // the destination holds only the recorded number of bytes.
    const auto one_over = read_edited(app, with_frame_of(longer, longer.size() - 1));
    ASSERT_FALSE(one_over);
    EXPECT_EQ(one_over.error().kind(), PackageError::Kind::Io);
    EXPECT_EQ(one_over.error().display(), "I/O error: Destination buffer is too small");
    const auto exact = read_edited(app, with_frame_of(longer, longer.size()));
    ASSERT_TRUE(exact) << exact.error().display();
    EXPECT_EQ(*exact, with_runtime(longer));
    // Shorter content is taken at its real length; only the digest decides.
    const auto short_content = read_edited(app, with_frame_of(shorter, 4096));
    ASSERT_TRUE(short_content) << short_content.error().display();
    EXPECT_EQ(*short_content, with_runtime(shorter));
    // A recorded size far beyond the content, up to the package limit,
    // reserves nothing up front.
    EXPECT_EQ(describe(read_edited(app,
                                   [&](auto r) {
                                       r.getBlobs()[0].setUncompressedSize(
                                           max_package_file_bytes - stored_bytes_after_first(r));
                                   })),
              "read");
    // A recorded size of zero leaves no room for any decoded byte.
    EXPECT_EQ(describe(read_edited(app, [&](auto r) { r.getBlobs()[0].setUncompressedSize(0); })),
              "Io(\"Destination buffer is too small\")");
    EXPECT_EQ(
        describe(read_edited(app,
                             [&](auto r) {
                                 auto data = r.getBlobs()[0].getData();
                                 // Dropping the frame's last byte leaves a cut-off frame. Only the
                                 // Io kind is checked, not the decompressor's text.
                                 r.getBlobs()[0].setData(as_data({data.begin(), data.size() - 1}));
                             }))
            .substr(0, 3),
        "Io(");

    // Blob 2 is stored raw and blob 1 is the empty raw blob, so a wrong recorded size on either is
    // not used when reading.
    const Edit other_edits[] = {
        [](auto r) { r.getBlobs()[2].setUncompressedSize(3); },
        [](auto r) { r.getBlobs()[1].setUncompressedSize(1000); },
    };
    for (const Edit& edit : other_edits)
        EXPECT_EQ(describe(read_edited(app, edit)), "read");

    const auto codec =
        read_edited(app, [](auto r) { r.getBlobs()[1].setCodec(static_cast<wire::BlobCodec>(2)); });
    ASSERT_FALSE(codec);
    EXPECT_EQ(codec.error(), PackageError::schema_enum(2));

    EXPECT_EQ(describe(read_edited(app,
                                   [](auto r) {
                                       auto sha = r.getBlobs()[2].getSha256();
                                       // A 31-byte digest fails the same digest comparison as a
                                       // wrong one, rather than a separate length error.
                                       r.getBlobs()[2].setSha256(sha.slice(0, 31));
                                   })),
              "Invalid(\"blob digest mismatch\")");
    // Flipping one bit of the raw data changes its computed digest.
    EXPECT_EQ(describe(read_edited(app, [](auto r) { r.getBlobs()[2].getData()[0] ^= 1; })),
              "Invalid(\"blob digest mismatch\")");
}

TEST(PackageFile, ZeroFramesDecompressToTheirSize) {
    // Decompressing the zero frame with exactly its recorded size must give back that many zeros.
    const auto zeros = decompress_blob(testing::zero_frame(300'000), 300'000);
    ASSERT_TRUE(zeros) << zeros.error().display();
    EXPECT_EQ(*zeros, std::vector<u8>(300'000, 0));
}

TEST(PackageFile, BlobsPastThePackageLimitAreRefusedBeforeAnyIsDecompressed) {
    const Application app = realistic_package();
    constexpr u64 limit = max_package_file_bytes;
    // Data that does not decode: a blob read before the total is checked
    // would fail with the decompressor's error instead.
    const std::vector<u8> garbage = {1, 2, 3};
    auto compressed = [&](wire::Blob::Builder blob, u64 recorded) {
        blob.setCodec(wire::BlobCodec::ZSTD);
        blob.setData(as_data(garbage));
        blob.setUncompressedSize(recorded);
    };
    // The number in the text is max_package_file_bytes as the reader prints it.
    const std::string refused =
        "Invalid(\"blobs hold more than the 1073741824 bytes allowed for a package\")";
    const struct {
        const char* name;
        Edit edit;
        std::string expected;
    } cases[] = {
        {"4 GiB of zeros in a 128 KiB frame",
         [](auto r) {
             auto blob = r.getBlobs()[0];
             // The frame is small, but its recorded size alone is past the limit, so no
             // decompression is tried.
             blob.setData(as_data(testing::zero_frame(u64{4} << 30)));
             blob.setUncompressedSize(u64{4} << 30);
         },
         refused},
        {"a total one byte past the limit",
         [&](auto r) { compressed(r.getBlobs()[0], limit - stored_bytes_after_first(r) + 1); },
         refused},
        {"three blobs of 400 MiB",
         [&](auto r) {
             // Each 400 MiB blob fits alone, but three together pass the limit, so the check is on
             // the running total.
             for (u32 i : {0u, 2u, 3u})
                 compressed(r.getBlobs()[i], u64{400} << 20);
         },
         refused},
        {"totals that would wrap 64 bits",
         [&](auto r) {
             // Two maximal sizes would wrap a plain 64-bit sum back below the limit, and the
             // reader must still refuse them.
             compressed(r.getBlobs()[0], ~u64{0});
             compressed(r.getBlobs()[2], ~u64{0});
         },
         refused},
        {"raw data counted by its length",
         [&](auto r) {
             compressed(r.getBlobs()[0], limit - stored_bytes_after_first(r));
             // Blob 1 becomes 3 bytes of raw data, which adds 3 to a total that was exactly at the
             // limit.
             r.getBlobs()[1].setData(as_data(garbage));
         },
         refused},
        {"a total at the limit is decompressed",
         [&](auto r) { compressed(r.getBlobs()[0], limit - stored_bytes_after_first(r)); },
         "Io(\"Unknown frame descriptor\")"},
        {"the recorded size of raw data is not counted",
         [](auto r) { r.getBlobs()[1].setUncompressedSize(~u64{0}); }, "read"},
    };
    for (const auto& c : cases) {
        // Peak memory is compared before and after each read. Neither a refusal nor a decode may
        // raise the peak by 64 MiB, so nothing is reserved from the recorded sizes.
        const u64 peak_before = peak_resident_bytes();
        EXPECT_EQ(describe(read_edited(app, c.edit)), c.expected) << c.name;
        EXPECT_LT(peak_resident_bytes() - peak_before, u64{64} << 20) << c.name;
    }
}

TEST(PackageFile, DigestsAreCheckedOnlyByTheReader) {
    Application duplicated = realistic_package();
    // A second copy of blob 0 carries the same digest, which the reader refuses.
    duplicated.blobs.push_back(duplicated.blobs[0]);
    EXPECT_EQ(describe(read_from_bytes(write_to_bytes(duplicated))),
              "Invalid(\"duplicate package blob digest\")");

    Application misrecorded = realistic_package();
    // Flipping one bit of the recorded digest leaves the data unchanged, so the digest the reader
    // computes no longer matches.
    misrecorded.blobs[3].digest[0] ^= 1;
    EXPECT_EQ(describe(read_from_bytes(write_to_bytes(misrecorded))),
              "Invalid(\"blob digest mismatch\")");
}

TEST(PackageFile, BuildDigestMustMatchAfterTheRules) {
    const Application app = realistic_package();
    auto altered = [](auto r) {
        // Edits the build digest in place through its data builder, flipping one bit of byte 5.
        auto digest = r.getBuildDigest();
        digest[5] ^= 1;
    };
    EXPECT_EQ(describe(read_edited(app, altered)), "Invalid(\"build digest mismatch\")");
    // A build digest one byte short is reported as a mismatch, not as a format error.
    EXPECT_EQ(describe(read_edited(
                  app, [](auto r) { r.setBuildDigest(r.getBuildDigest().slice(0, 31)); })),
              "Invalid(\"build digest mismatch\")");
    // With both a wrong build digest and a duplicate tile, the rule error wins, because the
    // package rules run before the build digest is compared.
    EXPECT_EQ(describe(read_edited(app,
                                   [&](auto r) {
                                       altered(r);
                                       r.getTiles()[1].setPhysicalTile(0);
                                   })),
              "Invalid(\"duplicate physical tile 0\")");
    // A segment whose blob range does not fit in 64 bits.
    EXPECT_EQ(describe(read_edited(
                  app, [](auto r) { r.getTiles()[0].getSegments()[1].setBlobOffset(~u64{0}); })),
              "Invalid(\"invalid segment on tile 0\")");
}

TEST(PackageFile, ReadsExactlyOneMessage) {
    const Application app = realistic_package();
    const auto bytes = write_to_bytes(app);
    // The extra bytes after the message must be left unread.
    auto padded = bytes;
    padded.insert(padded.end(), {0xde, 0xad, 0xbe, 0xef, 1, 2, 3});
    MemoryFile file(padded);
    UniqueFd handle = file.handle();
    const UniqueFd shared(::dup(handle.get()));  // shares the file position
    const auto read = Application::read(std::move(handle));
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(*read, app);
    // The position of the shared descriptor shows the reader consumed exactly the message bytes
    // and none of the padding.
    EXPECT_EQ(::lseek(shared.get(), 0, SEEK_CUR), static_cast<off_t>(bytes.size()));
}

TEST(PackageFile, MalformedMessagesAreCapnpErrors) {
    const auto bytes = write_to_bytes(realistic_package());
    // Empty, too short for a segment table, cut inside the table, one byte short, and half a
    // message.
    std::vector<std::vector<u8>> inputs = {
        {},
        {0, 0, 0},
        std::vector<u8>(bytes.begin(), bytes.begin() + 4),
        std::vector<u8>(bytes.begin(), bytes.end() - 1),
        std::vector<u8>(bytes.begin(), bytes.begin() + bytes.size() / 2),
    };
    // A segment table claiming 2^32 - 1 words in a tiny file.
    std::vector<u8> huge(16, 0);
    // In Cap'n Proto stream framing, the first word holds the segment count minus one at offset 0
    // and the first segment's length in words at offset 4.
    store_le32(huge, 4, 0xffffffff);
    inputs.push_back(huge);
    // More segments than a message may have.
    std::vector<u8> many(8, 0);
    // A count field of 0xffffffff asks for 2^32 segments.
    store_le32(many, 0, 0xffffffff);
    inputs.push_back(many);
    // A root pointer that leads outside the segment.
    std::vector<u8> wild(16, 0);
    // The segment is declared one word long, so bytes 8 to 15 are the whole segment, root pointer
    // included.
    store_le32(wild, 4, 1);
    store_le32(wild, 8, 0x7ffffff0);
    store_le32(wild, 12, 0x000b0002);
    inputs.push_back(wild);
    for (usize i = 0; i < inputs.size(); ++i) {
        const auto result = read_from_bytes(inputs[i]);
        ASSERT_FALSE(result) << i;
        // Each input must fail at the message level with the Capnp kind rather than reach the
        // package rules.
        EXPECT_EQ(result.error().kind(), PackageError::Kind::Capnp)
            << i << ": " << result.error().display();
    }
}

TEST(PackageFile, MessagesPastTheLimitAreRefusedBeforeTheirSegments) {
    // One segment of 1 GiB: with its table word just past the limit, so
    // nothing after the table is read.
    std::vector<u8> claim(64, 0);
    // 2^27 words are 2^30 bytes. With the 8-byte table the message is 1073741832 bytes, eight more
    // than the limit in the expected text.
    store_le32(claim, 4, 1u << 27);
    MemoryFile file(claim);
    UniqueFd handle = file.handle();
    const UniqueFd shared(::dup(handle.get()));
    const auto result = Application::read(std::move(handle));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(),
              "Cap'n Proto error: message of 1073741832 bytes is more than the 1073741824 bytes "
              "allowed");
    // Position 8 shows only the segment table was read before the size was refused.
    EXPECT_EQ(::lseek(shared.get(), 0, SEEK_CUR), 8);

    // An endless source of zeros frames an empty message and stops there.
    UniqueFd zero(::open("/dev/zero", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(zero);
    const auto from_zero = Application::read(std::move(zero));
    ASSERT_FALSE(from_zero);
    EXPECT_EQ(from_zero.error().kind(), PackageError::Kind::Capnp);
}

// A message with a valid header whose `tiles` is a list of `count` structs of
// no size at all: one tag word in the file, however many it claims.
std::vector<u8> empty_struct_tiles(u32 count) {
    constexpr usize words = 16;
    // Eight bytes of table for one segment, then 16 words: the root pointer at word 0, the root
    // data at words 1 and 2, its 11 pointers at words 3 to 13, the target text at word 14 and the
    // list tag at word 15.
    std::vector<u8> message(8 + 8 * words, 0);
    store_le32(message, 4, words);
    const std::span<u8> seg(message.data() + 8, 8 * words);
    store_le64(seg, 0, (u64{2} << 32) | (u64{11} << 48));  // root struct: 2 data words, 11 pointers
    // Data word 1 holds schema version 2 and the tile memory base, and data word 2 the size, at
    // the data offsets WireLayoutMatchesTheFormat checks.
    store_le32(seg, 8, 2);
    store_le32(seg, 12, 0x4c000);
    store_le32(seg, 16, 0x9c000);
    // Pointer 1 (word 4): the target text at word 14, six bytes with the NUL.
    store_le64(seg, 4 * 8, 1 | (u64{14 - 4 - 1} << 2) | (u64{2} << 32) | (u64{6} << 35));
    const std::string_view target = "vuq21";
    std::copy(target.begin(), target.end(), seg.begin() + 14 * 8);
    // Pointer 3 (word 6): an inline-composite list of no words, tag at word 15.
    store_le64(seg, 6 * 8, 1 | (u64{15 - 6 - 1} << 2) | (u64{7} << 32));
    // The tag's offset field carries the element count, shifted by 2 like a struct pointer's
    // offset, and its data and pointer sizes stay zero.
    store_le64(seg, 15 * 8, u64{count} << 2);
    return message;
}

TEST(PackageFile, ListsOfEmptyStructsCannotClaimUnboundedRecords) {
    // All 100 empty tiles read as physical tile 0, so the package rules catch the duplicate.
    EXPECT_EQ(describe(read_from_bytes(empty_struct_tiles(100))),
              "Invalid(\"duplicate physical tile 0\")");
    // A claim this large must fail at the message level instead of being expanded into records.
    const auto result = read_from_bytes(empty_struct_tiles(0x1fffffff));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), PackageError::Kind::Capnp) << result.error().display();
}

TEST(PackageFile, ShortRootStructReadsDefaults) {
    capnp::MallocMessageBuilder builder;
    // This root is far smaller than Application, and the missing fields read as defaults, so the
    // header check fails rather than the message read.
    builder.initRoot<wire::DeviceConfigWrite>().setOffset(2);  // one data word, no pointers
    const auto flat = capnp::messageToFlatArray(builder);
    const auto raw = flat.asBytes();
    EXPECT_EQ(describe(read_from_bytes({raw.begin(), raw.end()})),
              "Invalid(\"incompatible package header\")");
}

// The program's builder lays a message out in the segments the library's own
// builder would, small and large data, so a package comes out the same.
TEST(PackageFile, MessagesAreBuiltInTheSegmentsOfTheLibrarysBuilder) {
    const auto fill = [](wire::Application::Builder app) {
        // Data that fills a segment and data larger than the next one.
        std::vector<usize> sizes(60, 6000);
        sizes[3] = 10;
        sizes[10] = 300000;
        sizes[20] = 5;
        sizes[30] = 2000000;
        auto blobs = app.initBlobs(list_size(sizes.size()));
        for (usize i = 0; i < sizes.size(); ++i) {
            const std::vector<u8> bytes(sizes[i], static_cast<u8>(i + 1));
            blobs[static_cast<unsigned>(i)].setData(as_data(bytes));
        }
    };
    capnp::MallocMessageBuilder library;
    fill(library.initRoot<wire::Application>());
    HeapMessageBuilder ours;
    fill(ours.initRoot<wire::Application>());
    // More than five segments are required, so the comparison covers several steps of segment
    // growth.
    ASSERT_GT(library.getSegmentsForOutput().size(), 5u);
    ASSERT_EQ(ours.getSegmentsForOutput().size(), library.getSegmentsForOutput().size());
    for (usize i = 0; i < library.getSegmentsForOutput().size(); ++i)
        EXPECT_EQ(ours.getSegmentsForOutput()[i].size(), library.getSegmentsForOutput()[i].size())
            << "segment " << i;
    const auto expected = capnp::messageToFlatArray(library);
    const auto built = capnp::messageToFlatArray(ours);
    ASSERT_EQ(built.size(), expected.size());
    // Byte equality of the flattened messages shows the two layouts agree word for word, pointers
    // included.
    EXPECT_EQ(std::memcmp(built.begin(), expected.begin(), expected.size() * sizeof(capnp::word)),
              0);
}

TEST(PackageFile, WireLayoutMatchesTheFormat) {
    capnp::MallocMessageBuilder builder;
    auto segment = builder.initRoot<wire::Segment>();
    segment.setAddress(0x11111111);
    segment.setMemorySize(0x22222222);
    segment.setBlobIndex(0x33333333);
    segment.setBlobOffset(0x4444444444444444);
    segment.setFileSize(0x55555555);
    segment.setFlags(0x66666666);
    const auto data = capnp::AnyStruct::Reader(segment.asReader()).getDataSection();
    // The asserts pin the later fields to fixed byte offsets in the 32-byte data section, so
    // moving a field in the schema would change the package format.
    ASSERT_EQ(data.size(), 32u);
    const std::span<const u8> d(data.begin(), data.size());
    EXPECT_EQ(load_le32(d, 8), 0x33333333u);
    EXPECT_EQ(load_le32(d, 12), 0x55555555u);
    EXPECT_EQ(load_le64(d, 16), 0x4444444444444444u);
    EXPECT_EQ(load_le32(d, 24), 0x66666666u);
    // The last four bytes are unused and must stay zero.
    EXPECT_EQ(load_le32(d, 28), 0u);

    auto app = builder.initRoot<wire::Application>();
    app.setTileMemorySize(0x9c000);
    app.setTileMemoryBase(0x4c000);
    const auto root = capnp::AnyStruct::Reader(app.asReader());
    // Two data words and eleven pointers, the same shape empty_struct_tiles writes by hand.
    EXPECT_EQ(root.getDataSection().size(), 16u);
    EXPECT_EQ(root.getPointerSection().size(), 11u);
    EXPECT_EQ(load_le32({root.getDataSection().begin(), 16}, 4), 0x4c000u);
    EXPECT_EQ(load_le32({root.getDataSection().begin(), 16}, 8), 0x9c000u);
}

// A new directory in the temporary directory, whose name holds a space and
// shell characters; removed with its contents however the test ends.
class TemporaryDirectory {
  public:
    TemporaryDirectory() {
        // The name holds a space, a semicolon, $() and a quote, so running the tool through a
        // shell with this path would break it. mkdtemp replaces the trailing XXXXXX in place.
        std::string name =
            (std::filesystem::temp_directory_path() / "vuq-package decode;$(x)'-XXXXXX").string();
        // On failure path_ stays empty, which path() reports and the destructor skips.
        if (::mkdtemp(name.data()) != nullptr)
            path_ = name;
    }
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
    ~TemporaryDirectory() {
        // The error_code overload of remove_all does not throw, and the error is dropped, so the
        // destructor cannot throw.
        std::error_code ignored;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ignored);
    }

    // Empty when the directory could not be made.
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

TEST(PackageFile, CapnpToolDecodesAWrittenFile) {
    using testing_support::run_tool;
    // When no file exists at VUQ_CAPNP, the test is skipped rather than failed.
    if (!std::filesystem::exists(VUQ_CAPNP))
        GTEST_SKIP() << "no capnp tool";
    const TemporaryDirectory dir;
    // errno is read right after the constructor, where mkdtemp set it on failure.
    ASSERT_FALSE(dir.path().empty()) << "mkdtemp: " << std::strerror(errno);
    const auto package = dir.path() / "app.vuqpkg";
    const auto text = dir.path() / "app.txt";
    {
        // The scope closes the stream, so the file is complete before the tool reads it.
        const auto bytes = write_to_bytes(realistic_package());
        std::ofstream(package, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
    }
    ASSERT_EQ(
        run_tool({VUQ_CAPNP, "decode", VUQ_PACKAGE_SCHEMA_DIR "/application.capnp", "Application"},
                 package, text),
        0);
    std::ifstream in(text);
    const std::string decoded((std::istreambuf_iterator<char>(in)), {});
    // The decoded text shows schema version 2, the base as a decimal number and the codec
    // enumerator by name, as the schema defines them.
    EXPECT_NE(decoded.find("schemaVersion = 2"), std::string::npos) << decoded.substr(0, 400);
    EXPECT_NE(decoded.find("target = \"vuq21\""), std::string::npos);
    EXPECT_NE(decoded.find("tileMemoryBase = 311296"), std::string::npos);
    EXPECT_NE(decoded.find("codec = zstd"), std::string::npos);
    EXPECT_NE(decoded.find("name = \"gemm\""), std::string::npos);
}

}  // namespace
}  // namespace vuq::package
