/*
 * Tests the conversion list and run. The free helpers covered here format and parse durations,
 * read numbers with a thousands suffix, choose job and thread counts, compute progress and build
 * output names. The rest drives a TConversionRun that uses a real encoder and a lister that probes
 * each added file. Rows are added with AddFile or AddFolder, and Start builds one encoder task per
 * row from a profile and an output folder. The run's events and row states only advance while the
 * test pumps the main-thread queue. Outputs appear first under hidden temporary names and are then
 * moved into place, which several tests check by listing the folder.
 */
#include "app/ConversionRun.h"

#include "avbind/Text.h"
#include "tests/support/MediaFixtures.h"
#include "tests/support/TempDir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

using namespace app;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(DurationTexts, FormatAndParse) {
    // Durations are in microseconds. 3723456789 µs is 3723.456789 s, which is 1 h 2 min 3 s, and
    // the part below a millisecond is cut, not rounded. A negative input prints as zero, and
    // 360000000000 µs (360000 s) shows 100 hours without wrapping.
    EXPECT_EQ(DurationToStr(3723456789LL), "01:02:03.456");
    EXPECT_EQ(DurationToStr(-1), "00:00:00.000");
    EXPECT_EQ(DurationToStr(360000000000LL), "100:00:00.000");
    // Parsing needs all three fields. A fraction is read as a count of milliseconds, so ".5" adds
    // 5 ms and "00:00:01.5" gives 1005000 µs. Two fields or a non-digit hour yield 0.
    EXPECT_EQ(StrToDuration("01:02:03.456"), 3723456000LL);
    EXPECT_EQ(StrToDuration("00:00:00"), 0);
    EXPECT_EQ(StrToDuration("01:02.5"), 0);
    EXPECT_EQ(StrToDuration("00:00:01.5"), 1005000);
    EXPECT_EQ(StrToDuration("aa:00:01.5"), 0);
}

TEST(DurationTexts, NumbersWithThousands) {
    // A trailing k or K multiplies by 1000. Any other non-digit, an empty text or a bare suffix
    // throws EConvertError.
    EXPECT_EQ(KKStrToInt("128k"), 128000);
    EXPECT_EQ(KKStrToInt("64K"), 64000);
    EXPECT_EQ(KKStrToInt("44100"), 44100);
    EXPECT_THROW(KKStrToInt(""), avbind::EConvertError);
    EXPECT_THROW(KKStrToInt("k"), avbind::EConvertError);
    EXPECT_THROW(KKStrToInt("1.5k"), avbind::EConvertError);
    // Too large to fit: refused with the text named, never wrapped round.
    EXPECT_EQ(KKStrToInt("2147483k"), 2147483000);
    for (const char* big : {"2147484k", "4294968k", "3000000k", "99999999999"}) {
        try {
            KKStrToInt(big);
            ADD_FAILURE() << big << " was accepted";
        } catch (const avbind::EConvertError& e) {
            // The message must quote the refused text.
            EXPECT_NE(std::string(e.what()).find(big), std::string::npos) << e.what();
        }
    }
}

TEST(DurationTexts, FilesAtOnceAndTheirThreads) {
    // One and two cores give as many jobs; 64 cores give 16.
    EXPECT_EQ(AutomaticJobs(1), 1);
    EXPECT_EQ(AutomaticJobs(2), 2);
    EXPECT_EQ(AutomaticJobs(64), 16);
    // Threads per task are cores divided by jobs. 16/4 is 4, and 2/8 rounds down to 0 and is
    // raised to 1. Zero jobs count as one.
    EXPECT_EQ(TaskThreads(2, 1), 2);  // one file has the whole machine
    EXPECT_EQ(TaskThreads(16, 4), 4);
    EXPECT_EQ(TaskThreads(2, 8), 1);  // never less than one
    EXPECT_EQ(TaskThreads(4, 0), 4);
    EXPECT_GE(UsableCores(), 1);
    // Seconds print as hh:mm:ss with the fraction dropped, so 3723.4 s is 01:02:03. A negative
    // value prints as zero.
    EXPECT_EQ(ClockText(3723.4), "01:02:03");
    EXPECT_EQ(ClockText(-1), "00:00:00");
}

TEST(DurationTexts, ProgressAndOutputNames) {
    // 49 rather than 50 agrees with whole seconds: 30 of 61 is 49%, while 30.9 of 61.2 would be
    // 50.5%. By the same count, 0.5 s of 61 s is 0%.
    EXPECT_EQ(ProgressPercent(30900000, 61200000), 49);
    EXPECT_EQ(ProgressPercent(500000, 61200000), 0);
    EXPECT_EQ(ProgressPercent(5000000, 900000), 0);  // under a second in total: no division by zero
    // A negative total gives 0 too.
    EXPECT_EQ(ProgressPercent(5000000, -1), 0);
    // The output keeps the input's base name and replaces only its last extension, or adds one
    // when there is none. A trailing slash on the folder makes no difference.
    EXPECT_EQ(OutputPath("/out", "/clips/holiday.avi", "mp4"), "/out/holiday.mp4");
    EXPECT_EQ(OutputPath("/out/", "/clips/a.b.mkv", "mp4"), "/out/a.b.mp4");
    EXPECT_EQ(OutputPath("/out", "/clips/clip", "mp4"), "/out/clip.mp4");
    // Names stay within 255 bytes, cut between characters.
    const std::string x251(251, 'x');
    // 251 bytes plus ".webm" would be 256, so the stem is cut to 250 to end at 255. With the
    // 8-byte " (2).mkv" it is cut to 247 instead.
    EXPECT_EQ(OutputPath("/out", "/clips/" + x251 + ".avi", "webm"), "/out/" + x251.substr(0, 250) + ".webm");
    EXPECT_EQ(FitFileName(x251, " (2).mkv"), x251.substr(0, 247) + " (2).mkv");
    std::string wide;
    for (int i = 0; i < 90; ++i) wide += "\xE8\xA7\x86";  // 270 bytes of 3-byte characters
    // 270 bytes of three-byte characters leave room for 251 bytes before ".mp4". A cut at 251
    // would split a character, so it falls back to 249, which is 83 whole characters.
    EXPECT_EQ(FitFileName(wide, ".mp4"), wide.substr(0, 249) + ".mp4");
    // Extensions compare without regard to case. A name with no dot matches only "*", and ? and *
    // act as wildcards within the extension.
    EXPECT_TRUE(MatchesExtension("CLIP.AVI", "avi"));
    EXPECT_FALSE(MatchesExtension("clips", "avi"));
    EXPECT_TRUE(MatchesExtension("clips", "*"));
    EXPECT_TRUE(MatchesExtension("clip.avi", "av?"));
    EXPECT_TRUE(MatchesExtension("clip.AVI", "a*"));
    EXPECT_FALSE(MatchesExtension("clip.mkv", "a*"));
}

// A size typed with a capital X is met like one with a small x.
TEST(PictureFit, TheSizeIsMetWhicheverXItIsWrittenWith) {
    TSourceInfo source;
    source.Width = 640;
    source.Height = 480;
    for (const char* size : {"320x240", "320X240"}) {
        SCOPED_TRACE(size);
        // A size on a known source becomes a scale filter followed by setsar=1, whichever x it is
        // written with.
        EXPECT_EQ(FitPicture(source, size).Filters, "scale=320:240,setsar=1");
        // Without a known source the size goes to the engine as "WxH".
        EXPECT_EQ(FitPicture(TSourceInfo{}, size).FrameSize, "320x240");
    }
    // "auto" asks for no scaling at all.
    EXPECT_EQ(FitPicture(source, "auto").Filters, "");
}

namespace {

// The fixture holds a temporary folder, a real encoder and a run whose lister probes each added
// path. FEncoder is declared before FRun, and members are initialised in declaration order, so the
// encoder is already constructed when FRun takes it.
class ConversionRunTest : public testing::Test {
protected:
    zctest::TTempDir FDir;
    encoder::TFFEncoder FEncoder;
    TConversionRun FRun{FEncoder, [this](const std::string& path) { return TListedSource{Duration(path)}; }};
    // This is the base profile; tests copy it and change one field at a time.
    TProfileValues FProfile{"mp4", "mpeg4", "300k", "25", "auto", "aac", "64k", "44100", "2"};

    // Returns the source's duration in microseconds, or -1 when the file cannot be loaded as
    // media, which lists it with a zero duration.
    std::int64_t Duration(const std::string& path) {
        probe::TFFDecoder probe;
        if (!probe.LoadFile(path)) return -1;
        return probe.FileStreamInfo().Duration;
    }
    // Makes a small 160x120 Matroska clip. Its row shows a duration starting at one second, and
    // its outputs are probed for width 160.
    std::string Clip(const std::string& name) {
        zctest::TMediaRecipe mediaRecipe;
        mediaRecipe.Format = "matroska";
        mediaRecipe.Width = 160;
        mediaRecipe.Height = 120;
        return zctest::MakeTestMedia(FDir.File(name), mediaRecipe);
    }
    // Pumps the main-thread queue, where the run's events are delivered, until the run is idle. It
    // gives up with false after 30 s, so a stalled run fails an assertion instead of hanging the
    // test.
    bool WaitForIdle() {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (FRun.Converting()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            avbind::PumpMainThreadQueue(5ms);
        }
        return true;
    }
};

} // namespace

TEST_F(ConversionRunTest, ListRowsAndFolders) {
    // more.avi is a folder whose name matches the pattern, so it must be entered, not listed.
    fs::create_directories(FDir.Path() / "in" / "clips");
    fs::create_directories(FDir.Path() / "in" / "more.avi");
    for (const char* name : {"in/b.avi", "in/A.AVI", "in/notes.txt", "in/clips/c.avi", "in/more.avi/d.avi"})
        std::ofstream(FDir.File(name)) << "x";
    FRun.AddFolder(FDir.File("in"), true, "avi");
    std::vector<std::string> names;
    for (const TListRow& row : FRun.Rows()) names.push_back(fs::path(row.Path).filename().string());
    // The pattern picks files: every sub-folder is entered.
    EXPECT_THAT(names, testing::ElementsAre("A.AVI", "b.avi", "c.avi", "d.avi"));
    // This row holds a one-byte text file, so Duration gives -1, which prints as zero.
    EXPECT_EQ(FRun.Rows()[0].DurationText, "00:00:00.000");               // not media: no duration

    FRun.Clear();
    FRun.AddFolder(FDir.File("in"), true, "");
    // An empty pattern takes every file, notes.txt included.
    EXPECT_EQ(FRun.Rows().size(), 5u);
    FRun.Clear();
    FRun.AddFolder(FDir.File("in"), false, "*");
    // Without recursion, only b.avi, A.AVI and notes.txt at the top level are taken.
    EXPECT_EQ(FRun.Rows().size(), 3u);  // folders are never rows
    // Moving the last row down or the first row up returns false.
    EXPECT_TRUE(FRun.MoveDown(0));
    EXPECT_FALSE(FRun.MoveDown(2));
    EXPECT_FALSE(FRun.MoveUp(0));
    // Removing rows 0 and 2 of three leaves one row.
    FRun.Remove({0, 2});
    ASSERT_EQ(FRun.Rows().size(), 1u);
}

TEST_F(ConversionRunTest, LinksBackUpAreFollowedOnceAndEachFileIsAddedOnce) {
    fs::create_directories(FDir.Path() / "top" / "sub");
    std::ofstream(FDir.File("top/a.avi")) << "x";
    std::ofstream(FDir.File("top/sub/b.avi")) << "x";
    // loop points at its own folder and up at its parent, so a walk that followed them unchecked
    // would never end; the one-second bound shows it stops.
    fs::create_directory_symlink(".", FDir.File("top/loop"));
    fs::create_directory_symlink("..", FDir.File("top/sub/up"));
    // same.avi resolves to a.avi and must not add that file a second time.
    fs::create_symlink("a.avi", FDir.File("top/same.avi"));
    const auto started = std::chrono::steady_clock::now();
    FRun.AddFolder(FDir.File("top"), true, "avi");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    std::vector<std::string> names;
    for (const TListRow& row : FRun.Rows()) names.push_back(fs::path(row.Path).filename().string());
    EXPECT_THAT(names, testing::ElementsAre("a.avi", "b.avi"));
}

TEST_F(ConversionRunTest, EveryRowBecomesATask) {
    const std::string a = Clip("a.mkv"), b = Clip("b.mkv");
    FRun.AddFile(a);
    FRun.AddFile(b);
    // This gives four rows: two distinct clips, a repeat of the first and a path that does not
    // exist.
    FRun.AddFile(a);  // the same file twice: the second gets a name of its own
    FRun.AddFile(FDir.File("missing.mkv"));
    EXPECT_THAT(FRun.Rows()[0].DurationText, testing::StartsWith("00:00:01."));
    FRun.LogFileName = FDir.File("log.txt");
    int ended = 0;
    FRun.OnRunEnded = [&] { ++ended; };
    const std::string out = FDir.File("out");
    // Start succeeds even with a missing input, because that row only fails once its task runs.
    ASSERT_TRUE(FRun.Start(FProfile, out));
    EXPECT_EQ(FEncoder.TasksCount(), 4);  // the missing file fails when its task starts
    ASSERT_TRUE(WaitForIdle());
    // OnRunEnded fires once for the whole run, not once per row.
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(SummaryLine(FRun.Counts()), "3 converted, 1 failed");
    EXPECT_EQ(FRun.Rows()[3].State, TRowState::Failed);
    EXPECT_EQ(FRun.Rows()[3].Reason, "No such file or directory");
    EXPECT_EQ(FRun.Rows()[0].Output, out + "/a.mp4");
    EXPECT_EQ(FRun.Rows()[1].Output, out + "/b.mp4");
    // Row 0 already took a.mp4, so the repeat is numbered.
    EXPECT_EQ(FRun.Rows()[2].Output, out + "/a (2).mp4");
    // "aac" gets the experimental switch; other codecs keep the text empty.
    EXPECT_EQ(FEncoder.Task(0).FOutputOptions[0].ExtOptions, "strict=experimental");
    for (int row = 0; row < 3; ++row) {
        const std::string& path = FRun.Rows()[static_cast<std::size_t>(row)].Output;
        probe::TFFDecoder probe;
        ASSERT_TRUE(probe.LoadFile(path)) << path;
        EXPECT_EQ(probe.FirstVideoStreamInfo().Width, 160);
    }
    const std::string text = zctest::ReadAll(FDir.File("log.txt"));
    // The failure line names the file only, not its full path.
    EXPECT_THAT(text, testing::HasSubstr("missing.mkv: failed: No such file or directory"));
    EXPECT_THAT(text, testing::Not(testing::HasSubstr("missing.mkv: " + FDir.File("missing.mkv"))));
    // An output written under a new name is reported in the log with its full path.
    EXPECT_THAT(text, testing::HasSubstr("the output is written as " + out + "/a (2).mp4"));
}

TEST_F(ConversionRunTest, TheLogFileHoldsOneLineAMessage) {
    // The engine ends some of its messages with a line break of its own.
    FRun.LogFileName = FDir.File("log.txt");
    // A trailing CRLF is dropped and an inner CRLF becomes a single line break. Each message then
    // ends in exactly one "\n".
    FRun.AppendLog("video:10kB audio:2kB muxing overhead 1.5%\r\n");
    FRun.AppendLog("SDP:\r\nv=0");
    FRun.AppendLog("plain");
    EXPECT_EQ(zctest::ReadAll(FDir.File("log.txt")), "video:10kB audio:2kB muxing overhead 1.5%\nSDP:\nv=0\nplain\n");
}

TEST_F(ConversionRunTest, AnInputIsNeverTheOutput) {
    const std::string in = FDir.File("same/clip.mp4");
    fs::create_directories(FDir.Path() / "same");
    zctest::TMediaRecipe mediaRecipe;
    mediaRecipe.Format = "mp4";
    mediaRecipe.AudioCodec = "aac";
    mediaRecipe.Width = 64;
    mediaRecipe.Height = 48;
    // The input is itself an mp4 inside the folder used for output, so the planned output path is
    // the input path.
    zctest::MakeTestMedia(in, mediaRecipe);
    const auto size = fs::file_size(in);
    FRun.AddFile(in);
    ASSERT_TRUE(FRun.Start(FProfile, FDir.File("same")));
    ASSERT_TRUE(WaitForIdle());
    // The input keeps its size and the output takes the next numbered name.
    EXPECT_EQ(fs::file_size(in), size);
    EXPECT_EQ(FRun.Rows()[0].Output, FDir.File("same/clip (2).mp4"));
    EXPECT_EQ(SummaryLine(FRun.Counts()), "1 converted");

    // A hard link to the input where the output would go is the input too.
    fs::create_directories(FDir.Path() / "linked");
    // The link has its own name but is the same file, so writing to linked/clip.mp4 would
    // overwrite the input.
    fs::create_hard_link(in, FDir.File("linked/clip.mp4"));
    ASSERT_TRUE(FRun.Start(FProfile, FDir.File("linked")));
    ASSERT_TRUE(WaitForIdle());
    EXPECT_EQ(fs::file_size(in), size);
    EXPECT_EQ(FRun.Rows()[0].Output, FDir.File("linked/clip (2).mp4"));

    // A 255-byte name whose numbered form would be too long is shortened.
    const std::string longName = std::string(251, 'n') + ".mp4";
    fs::create_directories(FDir.Path() / "long");
    fs::copy_file(in, FDir.File("long/" + longName));
    FRun.Clear();
    FRun.AddFile(FDir.File("long/" + longName));
    ASSERT_TRUE(FRun.Start(FProfile, FDir.File("long")));
    ASSERT_TRUE(WaitForIdle());
    EXPECT_EQ(SummaryLine(FRun.Counts()), "1 converted");
    // 251 n's plus ".mp4" make 255 bytes. Adding the 4-byte " (2)" forces the stem down to 247, so
    // the name stays at 255.
    EXPECT_EQ(FRun.Rows()[0].Output, FDir.File("long/" + std::string(247, 'n') + " (2).mp4"));
    EXPECT_TRUE(fs::exists(FRun.Rows()[0].Output));
}

TEST_F(ConversionRunTest, ABadProfileNumberStartsNothing) {
    FRun.AddFile(Clip("a.mkv"));
    TProfileValues other = FProfile;
    other.AudioCodec = "mp2";
    // This uses mp2 instead of aac, to show the experimental switch is set only for aac.
    ASSERT_TRUE(FRun.Start(other, FDir.File("out")));
    ASSERT_TRUE(WaitForIdle());
    EXPECT_EQ(FEncoder.Task(0).FOutputOptions[0].ExtOptions, "");  // only "aac" gets the experimental switch
    TProfileValues bad = FProfile;
    bad.AudioBitrate = "fast";
    // The bad bit rate makes Start throw. Afterwards the encoder holds no tasks and the run is
    // idle.
    EXPECT_THROW(FRun.Start(bad, FDir.File("out")), avbind::EConvertError);
    EXPECT_EQ(FEncoder.TasksCount(), 0);
    EXPECT_FALSE(FRun.Converting());
    // A run with no lister and no rows has nothing to start.
    TConversionRun empty(FEncoder, nullptr);
    EXPECT_FALSE(empty.Start(FProfile, FDir.File("out")));
}

namespace {

// Hidden files a run left in a folder (its temporary files).
std::vector<std::string> HiddenFiles(const std::string& folder) {
    std::vector<std::string> hidden;
    std::error_code ec;
    // The error_code overload returns an empty list, instead of throwing, when the folder does not
    // exist.
    for (const auto& entry : fs::directory_iterator(folder, ec))
        if (entry.path().filename().string()[0] == '.') hidden.push_back(entry.path().filename().string());
    return hidden;
}

} // namespace

TEST_F(ConversionRunTest, EveryRowEndsInItsTrueStateWithItsReason) {
    const std::string good = Clip("good.mkv");
    // Every byte after the header zeroed: nothing in it can be read.
    std::string bytes = zctest::ReadAll(good);
    // Zeroing from byte 600 onward keeps the start of the file but leaves nothing to decode.
    std::fill(bytes.begin() + 600, bytes.end(), '\0');
    const std::string damaged = FDir.Write("damaged.mkv", bytes);
    FRun.AddFile(good);
    FRun.AddFile(damaged);
    FRun.LogFileName = FDir.File("log.txt");
    const std::string out = FDir.File("out");
    ASSERT_TRUE(FRun.Start(FProfile, out));
    ASSERT_TRUE(WaitForIdle());
    EXPECT_EQ(FRun.Rows()[0].State, TRowState::Done);
    // Progress stays at 100 once the row is done; it is not reset.
    EXPECT_EQ(FRun.Rows()[0].Progress, 100);  // the bar stays full after the run
    EXPECT_EQ(FRun.Rows()[1].State, TRowState::Failed);
    EXPECT_FALSE(FRun.Rows()[1].Reason.empty());
    // A failed row leaves no output under its name.
    EXPECT_FALSE(fs::exists(out + "/damaged.mp4"));
    // The summary names each failed file with its reason after an em dash.
    EXPECT_EQ(FRun.SummaryText(), "1 converted, 1 failed: damaged.mkv \u2014 " + FRun.Rows()[1].Reason);
    EXPECT_THAT(zctest::ReadAll(FDir.File("log.txt")), testing::HasSubstr(FRun.Rows()[1].Reason));

    // A profile the codec refuses fails every row, with the codec's reason.
    TProfileValues refused = FProfile;
    // The codec refuses h263 at 1280x720. Start may refuse at once or fail each row while running,
    // so both outcomes are allowed.
    refused.VideoCodec = "h263";
    refused.VideoSize = "1280x720";
    // Overwrite is set, so the surviving good.mp4 shows that a failed row never replaces an
    // existing output.
    FRun.ExistingFiles = TExistingFiles::Overwrite;
    if (FRun.Start(refused, out)) {
        ASSERT_TRUE(WaitForIdle());
    }
    EXPECT_EQ(FRun.Rows()[0].State, TRowState::Failed);
    EXPECT_THAT(FRun.Rows()[0].Reason, testing::HasSubstr("encoder"));
    // No temporary file is left behind either.
    EXPECT_TRUE(HiddenFiles(out).empty());
    EXPECT_GT(fs::file_size(out + "/good.mp4"), 1000u);  // the earlier output is untouched

    // An output folder that is a file: every row says so, nothing starts.
    const std::string notFolder = FDir.Write("file", "x");
    // Start returns false and marks every row failed without starting any task.
    EXPECT_FALSE(FRun.Start(FProfile, notFolder));
    EXPECT_EQ(FRun.Rows()[0].State, TRowState::Failed);
    EXPECT_EQ(FRun.Rows()[0].Reason, "Cannot write into " + notFolder + ": it is not a folder");
    EXPECT_EQ(SummaryLine(FRun.Counts()), "0 converted, 2 failed");
}

TEST_F(ConversionRunTest, ExistingFilesAreKeptReplacedOrSkippedAsChosen) {
    FRun.AddFile(Clip("clip.mkv"));
    const std::string out = FDir.File("out");
    ASSERT_TRUE(FRun.Start(FProfile, out));
    ASSERT_TRUE(WaitForIdle());
    const std::string first = zctest::ReadAll(out + "/clip.mp4");
    ASSERT_FALSE(first.empty());

    // The same job again: a new name, the first output byte for byte.
    ASSERT_TRUE(FRun.Start(FProfile, out));
    ASSERT_TRUE(WaitForIdle());
    EXPECT_EQ(FRun.Rows()[0].State, TRowState::Done);
    EXPECT_EQ(FRun.Rows()[0].Output, out + "/clip (2).mp4");
    EXPECT_EQ(FRun.Rows()[0].Reason, "written as clip (2).mp4");
    EXPECT_EQ(zctest::ReadAll(out + "/clip.mp4"), first);

    // Skip: nothing is converted, nothing touched.
    FRun.ExistingFiles = TExistingFiles::Skip;
    // With every row skipped nothing is left to run, so Start returns false.
    EXPECT_FALSE(FRun.Start(FProfile, out));
    EXPECT_EQ(FRun.Rows()[0].State, TRowState::Skipped);
    EXPECT_EQ(FRun.Rows()[0].Reason, out + "/clip.mp4 already exists");
    EXPECT_EQ(SummaryLine(FRun.Counts()), "0 converted, 1 skipped");

    // Overwrite replaces the regular file in place.
    std::ofstream(out + "/clip.mp4", std::ios::trunc) << "old";
    FRun.ExistingFiles = TExistingFiles::Overwrite;
    ASSERT_TRUE(FRun.Start(FProfile, out));
    ASSERT_TRUE(WaitForIdle());
    EXPECT_EQ(FRun.Rows()[0].Output, out + "/clip.mp4");
    EXPECT_GT(fs::file_size(out + "/clip.mp4"), 1000u);

    // A symbolic link at the output name is never followed nor replaced, even when overwriting.
    const std::string target = FDir.Write("precious.txt", "keep me");
    fs::remove(out + "/clip.mp4");
    // The link points at a file outside the folder, so writing through it would change
    // precious.txt.
    fs::create_symlink(target, out + "/clip.mp4");
    ASSERT_TRUE(FRun.Start(FProfile, out));
    ASSERT_TRUE(WaitForIdle());
    EXPECT_EQ(zctest::ReadAll(target), "keep me");
    EXPECT_TRUE(fs::is_symlink(out + "/clip.mp4"));
    // Even with Overwrite set, the output goes to a numbered name beside the link.
    EXPECT_EQ(FRun.Rows()[0].Output, out + "/clip (2).mp4");
    EXPECT_TRUE(HiddenFiles(out).empty());
}

TEST_F(ConversionRunTest, AStoppedRowLeavesNothingUnderItsNameAndFinishedOnesStay) {
    const std::string quick = Clip("quick.mkv");
    zctest::TMediaRecipe longRecipe;
    longRecipe.Format = "matroska";
    // A 30-second 640x480 clip keeps its task busy long enough to be stopped midway.
    longRecipe.Seconds = 30;
    longRecipe.Width = 640;
    longRecipe.Height = 480;
    const std::string slow = zctest::MakeTestMedia(FDir.File("slow.mkv"), longRecipe);
    FRun.AddFile(quick);
    FRun.AddFile(slow);
    FRun.AddFile(Clip("queued.mkv"));
    const std::string out = FDir.File("out");
    std::vector<int> stateChanges;
    // OnRowState receives the index of each row whose state changes.
    FRun.OnRowState = [&](int row) { stateChanges.push_back(row); };
    // With two jobs, quick and slow run together while queued waits.
    ASSERT_TRUE(FRun.Start(FProfile, out, 2));
    // Only running tasks' files exist, hidden, before anything finished.
    for (const auto& entry : fs::directory_iterator(out))
        EXPECT_EQ(entry.path().filename().string()[0], '.') << entry.path();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Pumps until the quick row is done, bounded at 30 s.
    while (FRun.Rows()[0].State != TRowState::Done && std::chrono::steady_clock::now() < deadline)
        avbind::PumpMainThreadQueue(5ms);
    ASSERT_EQ(FRun.Rows()[0].State, TRowState::Done);
    // Stop returns only once the run has ended, since Converting is already false on the next
    // line.
    FRun.Stop();
    EXPECT_FALSE(FRun.Converting());
    EXPECT_EQ(FRun.Rows()[1].State, TRowState::Stopped);
    EXPECT_EQ(FRun.Rows()[2].State, TRowState::Stopped);
    EXPECT_EQ(SummaryLine(FRun.Counts()), "1 converted, 2 stopped");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(out)) names.push_back(entry.path().filename().string());
    // Only the finished output remains: the stopped row's temporary file is gone and the queued
    // row never made one.
    EXPECT_THAT(names, testing::ElementsAre("quick.mp4"));
    // Row 1 must have reported at least one state change.
    EXPECT_GE(std::count(stateChanges.begin(), stateChanges.end(), 1), 1);
}

TEST_F(ConversionRunTest, OnlyTheFileTheRunCreatedIsWrittenAndMovedIntoPlace) {
    FRun.AddFile(Clip("clip.mkv"));
    const std::string out = FDir.File("out");
    const std::string precious = FDir.Write("precious.txt", "keep me");
    // Someone who may write into the folder swaps the fresh temporary file
    // for a link before the output is opened.
    std::string swapped;
    // This runs when the run has created a temporary file, before the output is opened. Here it
    // swaps that file for a link to precious.txt.
    FRun.OnTemporaryCreated = [&](const std::string& temp) {
        swapped = temp;
        fs::remove(temp);
        fs::create_symlink(precious, temp);
    };
    ASSERT_TRUE(FRun.Start(FProfile, out));
    ASSERT_TRUE(WaitForIdle());
    ASSERT_FALSE(swapped.empty());
    // Nothing must be written through the link to its target.
    EXPECT_TRUE(zctest::ReadAll(precious) == "keep me") << "the link's target was written";
    EXPECT_EQ(FRun.Rows()[0].State, TRowState::Failed);
    EXPECT_EQ(FRun.Rows()[0].Reason,
              "its temporary file " + swapped + " was replaced while converting: the output is not kept");
    std::error_code ec;
    // symlink_status is used so that a dangling link at the output name would also count as
    // existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(out + "/clip.mp4", ec)));
    // The swapped-in link is left where it is.
    EXPECT_TRUE(fs::is_symlink(swapped));  // not the run's to remove

    // Without meddling the same run converts.
    FRun.OnTemporaryCreated = nullptr;
    // With the same rows and folder, the earlier failure does not stop a later run.
    ASSERT_TRUE(FRun.Start(FProfile, out));
    ASSERT_TRUE(WaitForIdle());
    EXPECT_EQ(FRun.Rows()[0].State, TRowState::Done) << FRun.Rows()[0].Reason;
    EXPECT_GT(fs::file_size(out + "/clip.mp4"), 1000u);
}

TEST_F(ConversionRunTest, AnOutputFolderMovedDuringTheRunKeepsItsOutput) {
    FRun.AddFile(zctest::MakeTestMedia(FDir.File("clip.mkv"),
                                       {.Format = "matroska", .Width = 160, .Height = 120, .Seconds = 4}));
    const std::string out = FDir.File("out"), moved = FDir.File("moved"), elsewhere = FDir.File("elsewhere");
    fs::create_directories(elsewhere);
    // While converting, the folder is renamed and a link to another takes its place.
    bool movedIt = false;
    // On the first switch of a row to Converting, the output folder is renamed and a link to
    // another folder is put in its place.
    FRun.OnRowState = [&](int row) {
        if (movedIt || FRun.Rows()[static_cast<std::size_t>(row)].State != TRowState::Converting) return;
        movedIt = true;
        fs::rename(out, moved);
        fs::create_directory_symlink(elsewhere, out);
    };
    ASSERT_TRUE(FRun.Start(FProfile, out));
    ASSERT_TRUE(WaitForIdle());
    ASSERT_TRUE(movedIt);
    EXPECT_EQ(FRun.Rows()[0].State, TRowState::Done) << FRun.Rows()[0].Reason;
    // The output follows the folder to its new name, and nothing is written through the link.
    EXPECT_EQ(FRun.Rows()[0].Output, moved + "/clip.mp4");
    EXPECT_GT(fs::file_size(moved + "/clip.mp4"), 1000u);
    EXPECT_TRUE(HiddenFiles(moved).empty());
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST(MoveIntoPlace, NeverReplacesWhatItMayNot) {
    zctest::TTempDir dir;
    const std::string existing = dir.Write("a.mp4", "old");
    std::string path = existing;
    std::string error;
    // The arguments are the temporary file, the wanted path (updated to the path actually used),
    // whether an existing file may be replaced, and an error text filled in on failure.
    ASSERT_TRUE(MoveIntoPlace(dir.Write(".t1", "new"), path, false, error)) << error;
    // Without replacing, an existing a.mp4 pushes the file to a (2).mp4.
    EXPECT_EQ(path, dir.File("a (2).mp4"));
    EXPECT_EQ(zctest::ReadAll(existing), "old");
    path = existing;
    // With replacing, a regular file at the path is overwritten.
    ASSERT_TRUE(MoveIntoPlace(dir.Write(".t2", "newer"), path, true, error)) << error;
    EXPECT_EQ(path, existing);
    EXPECT_EQ(zctest::ReadAll(existing), "newer");
    fs::create_directory(dir.File("b.mp4"));  // not a regular file: kept even when replacing
    path = dir.File("b.mp4");
    // A folder at the path is never replaced, so the file is numbered even with replacing on.
    ASSERT_TRUE(MoveIntoPlace(dir.Write(".t3", "x"), path, true, error)) << error;
    EXPECT_EQ(path, dir.File("b (2).mp4"));
    path = dir.File("missing/c.mp4");
    // A missing target folder makes the move fail, with the system's reason in error.
    EXPECT_FALSE(MoveIntoPlace(dir.Write(".t4", "x"), path, false, error));
    EXPECT_THAT(error, testing::HasSubstr("No such file or directory"));
}

TEST_F(ConversionRunTest, AtMostJobsRowsRunAndTheListReportsItsTimeLeft) {
    std::vector<std::string> clips;
    for (int i = 0; i < 5; ++i) {
        clips.push_back(Clip("c" + std::to_string(i) + ".mkv"));
        FRun.AddFile(clips.back());
    }
    // A shorter progress interval gives more updates, so the list percent is sampled many times.
    FEncoder.SetProgressInterval(100);
    ASSERT_TRUE(FRun.Start(FProfile, FDir.File("out"), 2));
    int mostConverting = 0;
    int lastPercent = 0;
    // This handler is set after Start, but its events arrive through the queue, which is only
    // pumped below.
    FRun.OnRowProgress = [&](int) {
        const TListProgress all = FRun.ListProgress();
        EXPECT_GE(all.Percent, lastPercent);  // the whole list only moves forward
        lastPercent = all.Percent;
    };
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (FRun.Converting() && std::chrono::steady_clock::now() < deadline) {
        int converting = 0;
        // Counts the tasks converting at this instant; the highest count seen must not exceed the
        // two jobs.
        for (int t = 0; t < FEncoder.TasksCount(); ++t) converting += FEncoder.Task(t).Converting() ? 1 : 0;
        mostConverting = std::max(mostConverting, converting);
        avbind::PumpMainThreadQueue(2ms);
    }
    ASSERT_FALSE(FRun.Converting());
    EXPECT_LE(mostConverting, 2);
    EXPECT_EQ(SummaryLine(FRun.Counts()), "5 converted");
    // The list reaches 100 once all rows are done.
    EXPECT_EQ(FRun.ListProgress().Percent, 100);
}

TEST_F(ConversionRunTest, AnAutomaticFrameRateKeepsTheSourcesRate) {
    zctest::TMediaRecipe tenFps;
    tenFps.Format = "matroska";
    tenFps.Width = 160;
    tenFps.Height = 120;
    tenFps.FrameRate = {10, 1};
    FRun.AddFile(zctest::MakeTestMedia(FDir.File("ten.mkv"), tenFps));
    TProfileValues automatic = FProfile;
    // With "auto", the output must keep the source's 10 fps rather than take a fixed rate.
    automatic.FrameRate = "auto";
    ASSERT_TRUE(FRun.Start(automatic, FDir.File("out")));
    ASSERT_TRUE(WaitForIdle());
    ASSERT_EQ(FRun.Rows()[0].State, TRowState::Done) << FRun.Rows()[0].Reason;
    probe::TFFDecoder probe;
    ASSERT_TRUE(probe.LoadFile(FRun.Rows()[0].Output));
    const AVRational rate = probe.FirstVideoStreamInfo().FrameRate;
    // Comparing the ratio lets 10/1 and equal forms such as 20/2 both pass.
    EXPECT_NEAR(static_cast<double>(rate.num) / rate.den, 10.0, 0.01);
}

TEST_F(ConversionRunTest, ReadableExtensionsAreMediaOnes) {
    const std::vector<std::string> extensions = ReadableExtensions();
    // Counts exact occurrences, so a repeat fails as well as an absence.
    const auto count = [&](const char* e) { return std::count(extensions.begin(), extensions.end(), e); };
    // The common ones, and those the loaded libraries name (without repeats).
    for (const char* e : {"mkv", "mp4", "ts", "mpg", "wav", "flac", "webm", "ape", "tak", "mxf"}) EXPECT_EQ(count(e), 1) << e;
    // Text, subtitles, pictures and raw pictures without a size are not taken.
    for (const char* e : {"txt", "srt", "vtt", "idx", "nfo", "ppm", "j2k", "yuv", "m3u8", "cgi", "v", "mks", "avif",
                          "mpo", "adf", "sw", "ul"})
        EXPECT_EQ(count(e), 0) << e;
}
