#include "engine/Engine.h"

#include "tests/engine/EngineTestSupport.h"
#include "tests/support/MediaFixtures.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace engine;
using avbind::avformat;

namespace {

bool IsDeviceOutput(const AVOutputFormat* format) {
    if (!format->priv_class) return false;
    const AVClassCategory category = format->priv_class->category;
    return category == AV_CLASS_CATEGORY_DEVICE_VIDEO_OUTPUT || category == AV_CLASS_CATEGORY_DEVICE_AUDIO_OUTPUT ||
           category == AV_CLASS_CATEGORY_DEVICE_OUTPUT;
}

} // namespace

// Every muxer the libraries offer either writes a file or refuses with a
// message: none may take the process down. The sound is cut to an odd
// number of samples, which some encoders of those muxers cannot take whole.
TEST(MuxerWalk, EveryMuxerWritesOrRefuses) {
    zctest::TTempDir dir;
    zctest::TLogCatcher log;
    const std::string in = zctest::MakeTestMedia(
        dir.File("in.mkv"), {.Format = "matroska", .Width = 64, .Height = 48, .Seconds = 0.5, .AudioCodec = "pcm_s16le"});

    int walked = 0, written = 0;
    void* state = nullptr;
    while (const AVOutputFormat* format = avformat.av_muxer_iterate(&state)) {
        if (IsDeviceOutput(format)) continue;  // they would open windows and sound cards
        const std::string name = format->name;
        std::filesystem::create_directory(dir.Path() / name);
        const std::string out = dir.File(name + "/out");
        TCustomFFmpeg e(4);
        ASSERT_TRUE(e.OpenInputFile(in)) << e.LastErrMsg();
        e.SetExtOption("f", name);
        e.SetExtOption("t", "0.29");
        ++walked;
        if (e.OpenOutputFile(out, false) < 0) continue;
        e.StartConvert(false);
        written += e.Finished();
        // A muxer that writes a file of its own left it behind.
        if (e.Finished() && !(format->flags & AVFMT_NOFILE)) {
            EXPECT_TRUE(std::filesystem::exists(out)) << name;
        }
    }
    EXPECT_GT(walked, 100);
    EXPECT_GT(written, 50);
}
