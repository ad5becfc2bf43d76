/*
 * Drives TCustomFFmpeg through copying, encoding, filtering, cutting, mapping, size limits,
 * joining, stopping, two-pass encoding and chapters. Each result is checked through Summarize or
 * by opening the output directly. The EngineTranscode fixture makes 160x120 Matroska clips with
 * AAC sound and runs conversions synchronously through Run. The tests set input options before
 * OpenInputFile, output options after the inputs and before OpenOutputFile, and callbacks once the
 * output is open. Setup failures surface as the string Run returns, which several tests compare
 * word for word.
 */
#include "engine/Engine.h"

#include "avhelpers/InProgramFilters.h"

#include "tests/engine/EngineTestSupport.h"
#include "tests/engine/StreamSummary.h"
#include "tests/support/MediaFixtures.h"
#include "tests/support/TempDir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

using namespace engine;
using avbind::avcodec;
using avbind::avformat;
using testing::HasSubstr;
using zctest::Summarize;

namespace {

class EngineTranscode : public testing::Test {
protected:
    zctest::TTempDir FDir;
    zctest::TLogCatcher FLog;

    std::string Media(const std::string& name, const zctest::TMediaRecipe& mediaRecipe) {
        return zctest::MakeTestMedia(FDir.File(name), mediaRecipe);
    }
    // Either stream can be left out; the 160x120 size is what the rotation test turns into
    // 120x160.
    std::string Clip(const std::string& name = "in.mkv", double seconds = 2, bool video = true, bool audio = true) {
        zctest::TMediaRecipe mediaRecipe;
        mediaRecipe.Format = "matroska";
        mediaRecipe.Seconds = seconds;
        mediaRecipe.Video = video;
        mediaRecipe.Audio = audio;
        mediaRecipe.Width = 160;
        mediaRecipe.Height = 120;
        mediaRecipe.AudioCodec = "aac";
        return Media(name, mediaRecipe);
    }
    // Runs the engine synchronously; returns its fatal message ("" when it finished).
    static std::string Run(TCustomFFmpeg& e) {
        e.StartConvert(false);
        if (e.Finished()) return "";
        // A run that neither finished nor left a fatal message reads as "did not finish", so it
        // never passes for success.
        return e.FatalMessage().empty() ? "did not finish" : e.FatalMessage();
    }
};

} // namespace

// The same clip is copied into four containers. Packet counts, codecs and spans must match the
// source, and decoding times must not go back.
TEST_F(EngineTranscode, StreamCopyKeepsEveryPacket) {
    const std::string in = Clip();
    for (const char* ext : {"mp4", "avi", "ts", "mkv"}) {
        const std::string out = FDir.File(std::string("copy.") + ext);
        TCustomFFmpeg e(4);
        ASSERT_TRUE(e.OpenInputFile(in)) << e.LastErrMsg();
        e.SetExtOption("vcodec", "copy");
        e.SetExtOption("acodec", "copy");
        ASSERT_GT(e.OpenOutputFile(out, false), 0) << e.LastErrMsg();
        EXPECT_EQ(Run(e), "") << ext;
        // Summaries are compared by stream index, so the copy must keep the source's stream order.
        const auto source = Summarize(in);
        const auto copy = Summarize(out);
        ASSERT_EQ(copy.size(), 2u) << ext;
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(copy[i].Type, source[i].Type) << ext;
            EXPECT_EQ(copy[i].Codec, source[i].Codec) << ext;
            EXPECT_EQ(copy[i].Packets, source[i].Packets) << ext << " stream " << i;
            // Spans rather than end times are compared, since a container may move the first
            // timestamp.
            EXPECT_NEAR(copy[i].EndSeconds - copy[i].FirstSeconds, source[i].EndSeconds - source[i].FirstSeconds, 0.1)
                << ext << " stream " << i;
            EXPECT_TRUE(copy[i].Monotonic) << ext;
        }
    }
}

// A 2 s clip goes to 96x64 MPEG-4 and mono 22050 Hz AAC, with a progress callback counting the
// reports.
TEST_F(EngineTranscode, EncodingConvertsSizeRateAndChannels) {
    const std::string in = Clip();
    const std::string out = FDir.File("enc.mp4");
    TCustomFFmpeg e(4);
    ASSERT_TRUE(e.OpenInputFile(in));
    e.SetExtOption("vcodec", "mpeg4");
    e.SetExtOption("s", "96x64");
    e.SetExtOption("acodec", "aac");
    e.SetExtOption("ar", "22050");
    e.SetExtOption("ac", "1");
    ASSERT_GT(e.OpenOutputFile(out, false), 0) << e.LastErrMsg();
    int reports = 0, lastFileIndex = 0, lastFrames = 0;
    e.SetOnProgress([&](TCustomFFmpeg*, int fileIndex, int frames, int, float, double, std::int64_t, std::int64_t,
                        std::int64_t) {
        ++reports;
        lastFileIndex = fileIndex;
        lastFrames = frames;
    });
    EXPECT_EQ(Run(e), "");
    const auto result = Summarize(out);
    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(result[0].Codec, AV_CODEC_ID_MPEG4);
    EXPECT_EQ(result[0].Width, 96);
    EXPECT_EQ(result[0].Packets, 50);  // 2 s at 25 frames per second
    EXPECT_EQ(result[1].SampleRate, 22050);
    EXPECT_EQ(result[1].Channels, 1);
    EXPECT_NEAR(result[1].EndSeconds, 2.0, 0.1);
    EXPECT_GE(reports, 1);
    EXPECT_EQ(lastFileIndex, -1);  // the final report
    // The final report gives the full count of 50 pictures.
    EXPECT_EQ(lastFrames, 50);
}

TEST_F(EngineTranscode, InProgramFiltersBetweenLibraryFilters) {
    // Registers the program's own filters, which the chains below mix with library filters;
    // rotate=90 here turns by degrees, as the swapped size shows.
    avhelpers::RegisterNativeFilters();
    const std::string in = Clip("in.mkv", 1, true, false);
    const auto convert = [&](const std::string& name, const std::string& filters) {
        TCustomFFmpeg e(4);
        EXPECT_TRUE(e.OpenInputFile(in));
        e.SetExtOption("vcodec", "mpeg4");
        e.SetExtOption("vf", filters);
        EXPECT_GT(e.OpenOutputFile(FDir.File(name), false), 0) << e.LastErrMsg();
        return Run(e);
    };
    EXPECT_EQ(convert("turned.mkv", "rotate=90"), "");
    auto result = Summarize(FDir.File("turned.mkv"));
    ASSERT_EQ(result.size(), 1u);
    // 160x120 turned a quarter turn gives 120x160.
    EXPECT_EQ(result[0].Width, 120);
    EXPECT_EQ(result[0].Height, 160);
    EXPECT_EQ(result[0].Packets, 25);

    // Library filters before, between and after the system's own.
    EXPECT_EQ(convert("mixed.mkv", "scale=320:240,rotate=90,nativehue=0:-100,nativeeq=10:10,hue=s=0,pad=w=iw+16"), "");
    result = Summarize(FDir.File("mixed.mkv"));
    ASSERT_EQ(result.size(), 1u);
    // scale gives 320x240, the quarter turn 240x320, the hue and eq steps keep the size, and pad
    // adds 16 to the width: 256x320.
    EXPECT_EQ(result[0].Width, 256);
    EXPECT_EQ(result[0].Height, 320);
    EXPECT_EQ(result[0].Packets, 25);

    // A non-numeric argument and even a labelled single chain both fail when the filters open.
    EXPECT_THAT(convert("refused.mkv", "nativeeq=bright"), HasSubstr("Error opening filters"));
    EXPECT_THAT(convert("labelled.mkv", "[in]nativeeq=5[out]"), HasSubstr("Error opening filters"));
    // In a graph of labels or several chains the library would take its own
    // filter of that name (radians, no enlarging) without a word.
    EXPECT_THAT(convert("split.mkv", "split[a][b];[a]rotate=90[x];[b][x]hstack"),
                HasSubstr("the filter \"rotate\" works only in a plain chain"));
    // A refused graph leaves no output file behind.
    EXPECT_FALSE(std::filesystem::exists(FDir.File("split.mkv")));
}

// A 6 s video-only clip, read from 2 s for 2 s, is stream-copied, so the cut can only begin at a
// key frame at or before 2 s.
TEST_F(EngineTranscode, StartAndDurationCutACopyAtKeyFrames) {
    zctest::TMediaRecipe mediaRecipe;
    mediaRecipe.Format = "matroska";
    mediaRecipe.Seconds = 6;
    mediaRecipe.Width = 64;
    mediaRecipe.Height = 48;
    mediaRecipe.Audio = false;
    const std::string in = Media("long.mkv", mediaRecipe);
    const std::string out = FDir.File("cut.mkv");
    TCustomFFmpeg e(4);
    // Set before the input opens, ss is an input option and the seek happens on reading; t, set
    // after the input, limits the output.
    e.SetExtOption("ss", "2");
    ASSERT_TRUE(e.OpenInputFile(in));
    e.SetExtOption("vcodec", "copy");
    e.SetExtOption("t", "2");
    ASSERT_GT(e.OpenOutputFile(out, false), 0) << e.LastErrMsg();
    EXPECT_EQ(Run(e), "");
    const auto result = Summarize(out);
    ASSERT_EQ(result.size(), 1u);
    EXPECT_GT(result[0].Packets, 30);
    EXPECT_LT(result[0].Packets, 110);  // about 2 s, from the key frame before 2 s
    // The span may exceed the 2 s asked for, by the stretch back to that key frame; 4.1 s bounds
    // it.
    EXPECT_LE(result[0].EndSeconds - result[0].FirstSeconds, 4.1);
}

// With video turned off and map 0.1 (file 0, stream 1, the audio), only one audio stream is
// written.
TEST_F(EngineTranscode, MapsSelectStreams) {
    const std::string in = Clip();
    const std::string out = FDir.File("audio.mkv");
    TCustomFFmpeg e(4);
    ASSERT_TRUE(e.OpenInputFile(in));
    e.SetExtOption("vn", "");
    e.SetExtOption("acodec", "copy");
    e.SetExtOption("map", "0.1");
    ASSERT_GT(e.OpenOutputFile(out, false), 0);
    EXPECT_EQ(Run(e), "");
    const auto result = Summarize(out);
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0].Type, AVMEDIA_TYPE_AUDIO);
}

TEST_F(EngineTranscode, SetUpMessages) {
    const std::string in = Clip();
    // Each attempt builds a fresh engine on the same input and output path and returns the message
    // the setup failed with.
    auto attempt = [&](const std::vector<std::pair<std::string, std::string>>& options,
                       const std::function<void(TCustomFFmpeg&)>& prepare = nullptr) {
        TCustomFFmpeg e(4);
        EXPECT_TRUE(e.OpenInputFile(in));
        for (const auto& [name, value] : options) e.SetExtOption(name, value);
        EXPECT_GT(e.OpenOutputFile(FDir.File("out.mkv"), false), 0) << e.LastErrMsg();
        if (prepare) prepare(e);
        return Run(e);
    };
    // One map for a clip whose output has two streams.
    EXPECT_EQ(attempt({{"map", "0.0"}}), "Number of stream maps must match number of output streams");
    // Stream 5 does not exist in input 0.
    EXPECT_EQ(attempt({{"map", "0.5"}, {"map", "0.1"}}), "Could not find input stream #0.5");
    // Sync stream 1.0 names a second input that was never opened.
    EXPECT_EQ(attempt({{"map", "0.0:1.0"}, {"map", "0.1"}}), "Could not find sync stream #1.0");
    // The audio is mapped twice; the message names output #0.0, a video slot, as its target.
    EXPECT_EQ(attempt({{"map", "0.1"}, {"map", "0.1"}}),
              "Codec type mismatch for mapping #0.1 (Audio) -> #0.0 (Video)");
    // Copied audio gives no decoded samples for the volume to change; the next case does the same
    // for a video hook with copied video.
    EXPECT_EQ(attempt({{"acodec", "copy"}, {"vol", "512"}}),
              "-acodec copy and -vol are incompatible (frames are not decoded)");
    EXPECT_EQ(attempt({{"vcodec", "copy"}},
                      [](TCustomFFmpeg& e) {
                          e.SetOnInputVideoHook([](TCustomFFmpeg*, avhelpers::TBitmap*, int, std::int64_t, bool&,
                                                   bool&) {});
                      }),
              "-vcodec copy and VideoHook are incompatible (frames are not decoded)");
    EXPECT_EQ(attempt({{"vn", ""}, {"an", ""}}), "Output file #0 does not contain any stream");
    EXPECT_EQ(attempt({{"vcodec", "mpeg4"}, {"s", "9000x16"}}),
              "Error while opening encoder for output stream #0.0 (Video) - maybe incorrect parameters such as "
              "bit_rate, rate, width or height. Please check error log message to find out more detail information. "
              "(dimensions too large for MPEG-4)");  // the codec's own reason ends it
    EXPECT_TRUE(FLog.Contains("Stream mapping:"));  // logged before the encoder failure
    // s3 asks for stream 3, which the two-stream clip does not have.
    EXPECT_EQ(attempt({{"map_metadata", "0,s3:0"}}), "Invalid stream index 3 while processing metadata maps");
    // Input file 5 was never opened.
    EXPECT_EQ(attempt({{"map_chapters", "0:5"}}), "Invalid input file index 5 in chapter mapping.");
    EXPECT_FALSE(std::filesystem::exists(FDir.File("out.mkv")));  // nothing written: removed again
}

// The title comes over from the input by default, while an explicit comment setting wins over the
// input's own.
TEST_F(EngineTranscode, MetadataMapsAndAutocopy) {
    zctest::TMediaRecipe mediaRecipe;
    mediaRecipe.Format = "matroska";
    mediaRecipe.Metadata = {{"title", "Holiday"}, {"comment", "beach"}};
    mediaRecipe.Width = 64;
    mediaRecipe.Height = 48;
    const std::string in = Media("tagged.mkv", mediaRecipe);
    const std::string out = FDir.File("tagged-out.mkv");
    TCustomFFmpeg e(4);
    ASSERT_TRUE(e.OpenInputFile(in));
    e.SetExtOption("vcodec", "copy");
    e.SetExtOption("acodec", "copy");
    e.SetExtOption("metadata", "comment=own");
    ASSERT_GT(e.OpenOutputFile(out, false), 0);
    EXPECT_EQ(Run(e), "");
    AVFormatContext* raw = nullptr;
    ASSERT_GE(avformat.avformat_open_input(&raw, out.c_str(), nullptr, nullptr), 0);
    avbind::TAVInputContextPtr ic(raw);
    auto value = [&](const char* key) {
        const AVDictionaryEntry* entry = avbind::avutil.av_dict_get(raw->metadata, key, nullptr, 0);
        return std::string(entry ? entry->value : "");
    };
    EXPECT_EQ(value("title"), "Holiday");  // copied from input 0
    EXPECT_EQ(value("comment"), "own");    // not overwritten
}

// fs caps the output at 60000 bytes; the run must still end normally and leave a readable file
// that is smaller than the 4 s source.
TEST_F(EngineTranscode, SizeLimitEndsWithAValidFile) {
    const std::string in = Clip("in.mkv", 4);
    const std::string out = FDir.File("limited.mkv");
    TCustomFFmpeg e(4);
    ASSERT_TRUE(e.OpenInputFile(in));
    e.SetExtOption("vcodec", "copy");
    e.SetExtOption("acodec", "copy");
    e.SetExtOption("fs", "60000");
    ASSERT_GT(e.OpenOutputFile(out, false), 0);
    EXPECT_EQ(Run(e), "");
    const auto size = std::filesystem::file_size(out);
    // The file is expected to reach the limit, not stay under it.
    EXPECT_GE(size, 60000u);
    EXPECT_LT(size, std::filesystem::file_size(in));
    const auto result = Summarize(out);
    ASSERT_EQ(result.size(), 2u);  // the trailer was written: the file reads back
    EXPECT_GT(result[0].Packets, 0);
}

// Video of 3 s and audio of 1 s come from two inputs; shortest must end the output long before the
// video's 3 s.
TEST_F(EngineTranscode, ShortestEndsAtTheFirstEndOfInput) {
    const std::string video = Clip("v.mkv", 3, true, false);
    const std::string audio = Clip("a.mkv", 1, false, true);
    const std::string out = FDir.File("shortest.mkv");
    TCustomFFmpeg e(4);
    ASSERT_TRUE(e.OpenInputFile(video));
    ASSERT_TRUE(e.OpenInputFile(audio));
    e.SetExtOption("vcodec", "copy");
    e.SetExtOption("acodec", "copy");
    e.SetExtOption("shortest", "");
    ASSERT_GT(e.OpenOutputFile(out, false), 0);
    EXPECT_EQ(Run(e), "");
    const auto result = Summarize(out);
    ASSERT_EQ(result.size(), 2u);
    // Video ending before 2 s shows that the output stopped near the audio's 1 s rather than at 3
    // s.
    EXPECT_LT(result[0].EndSeconds, 2.0);
}

// Two 1 s clips are joined into one MP4, and the timestamps must carry on across the seam.
TEST_F(EngineTranscode, JoinAppendsInputsWithContinuousTimestamps) {
    const std::string first = Clip("one.mkv", 1);
    const std::string second = Clip("two.mkv", 1);
    const std::string out = FDir.File("joined.mp4");
    TCustomFFmpeg e(4);
    ASSERT_TRUE(e.OpenInputFile(first));
    ASSERT_TRUE(e.OpenInputFile(second));
    e.SetExtOption("vcodec", "mpeg4");
    e.SetExtOption("acodec", "aac");
    // With join on, one output is opened, returning 1; ExpandJoinedOutput then makes the engine
    // report two output files, as the next check requires.
    ASSERT_EQ(e.OpenOutputFile(out, true), 1) << e.LastErrMsg();
    e.ExpandJoinedOutput();
    ASSERT_EQ(e.nb_output_files(), 2);
    std::vector<int> fileIndexes;
    e.SetOnProgress([&](TCustomFFmpeg*, int fileIndex, int, int, float, double, std::int64_t, std::int64_t,
                        std::int64_t) { fileIndexes.push_back(fileIndex); });
    const std::string failure = Run(e);
    EXPECT_EQ(failure, "");
    // On failure, the captured log is printed to show the cause.
    if (!failure.empty())
        for (const auto& line : FLog.Lines()) std::printf("log: %s\n", line.Msg.c_str());
    const auto result = Summarize(out);
    ASSERT_EQ(result.size(), 2u);
    EXPECT_NEAR(result[0].Packets, 50, 1);  // the frame-rate keeping may repeat one picture at the seam
    // Two 1 s clips end near 2 s only if the second carries on where the first stopped.
    EXPECT_NEAR(result[0].EndSeconds, 2.0, 0.1);
    EXPECT_NEAR(result[1].EndSeconds, 2.0, 0.15);
    EXPECT_TRUE(result[0].Monotonic);
    EXPECT_TRUE(result[1].Monotonic);
    ASSERT_FALSE(fileIndexes.empty());
    // The final report comes with file index -1.
    EXPECT_EQ(fileIndexes.back(), -1);
}

// A 30 s clip is converted on a background thread and stopped after about ten pictures, or sooner
// if the run ends or 20 s pass.
TEST_F(EngineTranscode, StopEndsWithATrailerAndNotFinished) {
    zctest::TMediaRecipe mediaRecipe;
    mediaRecipe.Format = "matroska";
    mediaRecipe.Seconds = 30;
    mediaRecipe.Width = 320;
    mediaRecipe.Height = 240;
    const std::string in = Media("long.mkv", mediaRecipe);
    const std::string out = FDir.File("stopped.mkv");
    TCustomFFmpeg e(4);
    ASSERT_TRUE(e.OpenInputFile(in));
    e.SetExtOption("vcodec", "mpeg4");
    e.SetExtOption("acodec", "mp2");
    ASSERT_GT(e.OpenOutputFile(out, false), 0);
    std::atomic<int> frames{0};
    e.SetOnProgress([&](TCustomFFmpeg*, int, int f, int, float, double, std::int64_t, std::int64_t, std::int64_t) {
        frames = f;
    });
    e.SetReportInterval(1000);
    std::atomic<bool> ended{false};
    e.SetOnTerminate([&](TCustomFFmpeg*) { ended = true; });
    // true starts the conversion asynchronously, so the loop below polls the count that the
    // progress callback stores.
    ASSERT_TRUE(e.StartConvert(true));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polls every 2 ms; the atomics carry frames and ended across the threads.
    while (frames < 10 && !ended && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The check of ended right after this call expects Stop(true) to return only once the run has
    // ended.
    e.Stop(true);
    EXPECT_TRUE(ended);
    // Stopped early means not finished, but with no fatal exception, and the file must still read
    // back with both streams.
    EXPECT_FALSE(e.Finished());
    EXPECT_FALSE(e.FatalException());
    const auto result = Summarize(out);
    ASSERT_EQ(result.size(), 2u);
    EXPECT_GT(result[0].Packets, 0);
    // 30 s at 25 fps would be 750 pictures.
    EXPECT_LT(result[0].Packets, 750);  // stopped well before the end of 30 s
}

// Pass 1 writes the statistics file and pass 2 reads it; a pass 2 pointed at a missing prefix
// fails with a message naming the file.
TEST_F(EngineTranscode, TwoPassStatisticsFiles) {
    const std::string in = Clip("in.mkv", 1, true, false);
    const std::string prefix = FDir.File("stats");
    {
        TCustomFFmpeg e(4);
        ASSERT_TRUE(e.OpenInputFile(in));
        e.SetExtOption("vcodec", "mpeg4");
        e.SetExtOption("pass", "1");
        e.SetExtOption("passlogfile", prefix);
        ASSERT_GT(e.OpenOutputFile(FDir.File("p1.avi"), false), 0);
        EXPECT_EQ(Run(e), "");
    }
    // The log name is the prefix plus "-0.log", the same form the missing-file message repeats.
    EXPECT_GT(std::filesystem::file_size(prefix + "-0.log"), 0u);
    {
        TCustomFFmpeg e(4);
        ASSERT_TRUE(e.OpenInputFile(in));
        e.SetExtOption("vcodec", "mpeg4");
        e.SetExtOption("pass", "2");
        e.SetExtOption("passlogfile", prefix);
        ASSERT_GT(e.OpenOutputFile(FDir.File("p2.avi"), false), 0);
        EXPECT_EQ(Run(e), "");
        // Pass 2 keeps all 25 pictures of the 1 s clip.
        EXPECT_EQ(Summarize(FDir.File("p2.avi")).at(0).Packets, 25);
    }
    TCustomFFmpeg e(4);
    ASSERT_TRUE(e.OpenInputFile(in));
    e.SetExtOption("vcodec", "mpeg4");
    e.SetExtOption("pass", "2");
    e.SetExtOption("passlogfile", FDir.File("missing"));
    ASSERT_GT(e.OpenOutputFile(FDir.File("p3.avi"), false), 0);
    EXPECT_EQ(Run(e), "Cannot read file: Error reading log file \"" + FDir.File("missing") +
                          "-0.log\" for pass-2 encoding");
}

// The same 4 s video clip is made with three chapters (0–1, 1–2.5 and 2.5–4 s) and without any, to
// test automatic copying, cutting and explicit maps.
TEST_F(EngineTranscode, ChaptersFollowTheCutAndTheMaps) {
    zctest::TMediaRecipe mediaRecipe;
    mediaRecipe.Format = "matroska";
    mediaRecipe.Seconds = 4;
    mediaRecipe.Width = 64;
    mediaRecipe.Height = 48;
    mediaRecipe.Audio = false;
    mediaRecipe.Chapters = {{0, 1}, {1, 2.5}, {2.5, 4}};
    const std::string chaptered = Media("chapters.mkv", mediaRecipe);
    // Clearing the chapters reuses the recipe for a clip that differs only in having none.
    mediaRecipe.Chapters.clear();
    const std::string plain = Media("plain.mkv", mediaRecipe);

    // Returns each chapter's start and end in seconds, in file order, or an empty list when the
    // file cannot be opened.
    auto chapters = [](const std::string& path) {
        std::vector<std::pair<double, double>> result;
        AVFormatContext* raw = nullptr;
        if (avformat.avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return result;
        avbind::TAVInputContextPtr ic(raw);
        for (unsigned i = 0; i < raw->nb_chapters; ++i) {
            const AVChapter* c = raw->chapters[i];
            result.emplace_back(c->start * av_q2d(c->time_base), c->end * av_q2d(c->time_base));
        }
        return result;
    };
    ASSERT_EQ(chapters(chaptered).size(), 3u);

    // Without chapter maps the first input that has chapters gives them.
    {
        TCustomFFmpeg e(4);
        ASSERT_TRUE(e.OpenInputFile(plain));
        ASSERT_TRUE(e.OpenInputFile(chaptered));
        e.SetExtOption("vcodec", "copy");
        // Only the video of the first input is mapped, yet the chapters still come from the
        // second.
        e.SetExtOption("map", "0.0");
        ASSERT_GT(e.OpenOutputFile(FDir.File("auto.mkv"), false), 0);
        EXPECT_EQ(Run(e), "");
        const auto copied = chapters(FDir.File("auto.mkv"));
        ASSERT_EQ(copied.size(), 3u);
        EXPECT_NEAR(copied[0].first, 0, 1e-3);
        EXPECT_NEAR(copied[0].second, 1, 1e-3);
    }
    // A start position shifts them and drops those that ended before it; a
    // duration limit ends them.
    {
        TCustomFFmpeg e(4);
        // ss is set before the input and t after it, so the clip is read from 1.5 s for 1 s.
        e.SetExtOption("ss", "1.5");
        ASSERT_TRUE(e.OpenInputFile(chaptered));
        e.SetExtOption("vcodec", "copy");
        e.SetExtOption("t", "1");
        ASSERT_GT(e.OpenOutputFile(FDir.File("cut.mkv"), false), 0);
        EXPECT_EQ(Run(e), "");
        const auto copied = chapters(FDir.File("cut.mkv"));
        // Of the three chapters, 0–1 ended before 1.5 s and is dropped, leaving two.
        ASSERT_EQ(copied.size(), 2u);
        EXPECT_NEAR(copied[0].first, 0, 0.05);   // 1..2.5 s starts before 1.5 s: clipped to 0
        EXPECT_NEAR(copied[0].second, 1, 0.05);  // ends at the 1 s limit
    }
    // An explicit chapter map from a file without chapters gives none.
    {
        TCustomFFmpeg e(4);
        ASSERT_TRUE(e.OpenInputFile(plain));
        ASSERT_TRUE(e.OpenInputFile(chaptered));
        e.SetExtOption("vcodec", "copy");
        e.SetExtOption("map", "0.0");
        // 0:0 takes the chapters from input 0, the plain clip, so none are written.
        e.SetExtOption("map_chapters", "0:0");
        ASSERT_GT(e.OpenOutputFile(FDir.File("none.mkv"), false), 0);
        EXPECT_EQ(Run(e), "");
        EXPECT_TRUE(chapters(FDir.File("none.mkv")).empty());
    }
}
