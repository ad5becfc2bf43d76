/*
 * Tests the profile line format and its files. TVideoProfile reads and writes one line of fifteen
 * fields separated by "[TAMBRIL]", eight of which are "default|all|flag" groups. SaveProfileToFile
 * writes that line enciphered, and LoadProfileFromFile accepts a plain or an enciphered line. A
 * failed load throws EProfileError carrying the file name and a reason, and leaves the profile
 * unchanged. LoadProfile builds a catalogue from the ".pf" files in a folder, records an error for
 * each file it cannot read, and makes the last entry active. SelectProfile changes the active
 * entry, and ProfileSummary describes the values in force.
 */
#include "app/Des.h"
#include "app/VideoProfile.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <sys/stat.h>
#include <unistd.h>
#include <fstream>
#include <sstream>

namespace {

using app::TVideoProfile;

// Fields 0 to 3 are the two names, the extension and the format, then four video groups and the
// video flag, then four audio groups and the audio flag. The trailing separator makes split yield
// a sixteenth, empty piece.
const std::string kLine =
    "My Phone[TAMBRIL]我的手机[TAMBRIL]mp4[TAMBRIL]mp4[TAMBRIL]mpeg4|mpeg4|1[TAMBRIL]"
    "768k|384k;512k;768k|1[TAMBRIL]25|15;25;30|1[TAMBRIL]auto|auto;320x240;480x320|1[TAMBRIL]1[TAMBRIL]"
    "aac|aac|1[TAMBRIL]128k|64k;96k;128k|1[TAMBRIL]44100|22050;44100|1[TAMBRIL]2|1;2|1[TAMBRIL]1[TAMBRIL]";

// Reads the file byte for byte in binary mode, so the newline and any other bytes the writer emits
// can be checked exactly.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every field different from the cleared state and from each other.
TVideoProfile FullProfile() {
    // Each setter pair is joined with the comma operator only to keep one option group on one
    // line. The flags alternate so that a field swapped with its neighbour during a round trip
    // would show up.
    TVideoProfile p;
    p.SetProfileName("Name");
    p.SetChineseProfileName("名字");
    p.SetProfileExt("mkv");
    p.SetProfileFormat("matroska");
    p.SetVideoCodecDefault("libx264"), p.SetVideoCodecAll("libx264;mpeg4"), p.SetVideoCodecEnable(false);
    p.SetVideoBirateDefault("900k"), p.SetVideoBirateAll("500k;900k"), p.SetVideoBirateEnable(true);
    p.SetVideoFrameRateDefault("30"), p.SetVideoFrameRateAll("25;30"), p.SetVideoFrameRateEnable(false);
    p.SetVideoSizeDefault("640x480"), p.SetVideoSizeAll("auto;640x480"), p.SetVideoSizeEnable(true);
    p.SetVideoEnable(false);
    p.SetAudioCodecDefault("libopus"), p.SetAudioCodecAll("libopus;aac"), p.SetAudioCodecEnable(false);
    p.SetAudioBitrateDefault("96K"), p.SetAudioBitrateAll("64k;96K"), p.SetAudioBitrateEnable(true);
    p.SetAudioSampleRateDefault("48000"), p.SetAudioSampleRateAll("44100;48000"), p.SetAudioSampleRateEnable(false);
    p.SetAudioChannelDefault("1"), p.SetAudioChannelAll("1;2"), p.SetAudioChannelEnable(true);
    p.SetAudioEnable(false);
    return p;
}

// Returns the reason from EProfileError, or "loaded" when nothing was thrown, so each case is a
// single string comparison. Every thrown error must also name the file that was passed in.
std::string LoadError(TVideoProfile& p, const std::string& file) {
    try {
        p.LoadProfileFromFile(file);
    } catch (const app::EProfileError& e) {
        EXPECT_EQ(e.FileName(), file);
        return e.Reason();
    }
    return "loaded";
}

TEST(VideoProfileTest, Split) {
    using V = std::vector<std::string>;
    // A trailing separator yields a trailing empty piece, and an empty input yields one empty
    // piece rather than none. These rules are what let a missing group flag be told apart from an
    // empty one.
    EXPECT_EQ(TVideoProfile::split("a|b|", "|"), (V{"a", "b", ""}));
    EXPECT_EQ(TVideoProfile::split("", "|"), (V{""}));
    EXPECT_EQ(TVideoProfile::split("||", "|"), (V{"", "", ""}));
    // The separator is matched as a whole multi-character string, not as a set of single
    // characters.
    EXPECT_EQ(TVideoProfile::split("x[TAMBRIL]y", "[TAMBRIL]"), (V{"x", "y"}));
}

TEST(VideoProfileTest, PlainLineFields) {
    TVideoProfile p;
    p.FromLine(kLine);
    EXPECT_EQ(p.GetProfileName(), "My Phone");
    EXPECT_EQ(p.GetChineseProfileName(), "我的手机");
    EXPECT_EQ(p.GetProfileExt(), "mp4");
    EXPECT_EQ(p.GetVideoBirateDefault(), "768k");
    EXPECT_EQ(p.GetVideoBirateAll(), "384k;512k;768k");
    EXPECT_EQ(p.GetVideoSizeDefault(), "auto");
    EXPECT_EQ(p.GetAudioSampleRateAll(), "22050;44100");
    EXPECT_EQ(p.GetAudioChannelDefault(), "2");
    EXPECT_TRUE(p.GetAudioEnable());
    // The writer gives back the same line.
    EXPECT_EQ(p.ToLine(), kLine);
}

TEST(VideoProfileTest, FlagsAndExtraPieces) {
    std::string line = kLine;
    TVideoProfile p;
    // Replaces all 21 characters of the video bitrate group, so it keeps its default, drops one
    // choice, and gets flag "0", which reads as false.
    line.replace(line.find("768k|384k;512k;768k|1"), 21, "768k|384k;768k|0");
    p.FromLine(line);
    EXPECT_EQ(p.GetVideoBirateDefault(), "768k");
    EXPECT_EQ(p.GetVideoBirateAll(), "384k;768k");
    EXPECT_FALSE(p.GetVideoBirateEnable());

    // The flag piece is still present but empty, and an empty flag counts as true.
    line.replace(line.find("768k|384k;768k|0"), 16, "768k|384k;768k|");
    p.FromLine(line);
    EXPECT_TRUE(p.GetVideoBirateEnable());

    // "yes", "" and "2" are all true; extra group pieces and a sixteenth field
    // are ignored.
    line = kLine;
    // The video codec group gets flag "yes" and a fourth piece. q starts with that flag false, so
    // the equality below also shows that "yes" set it to true.
    line.replace(line.find("mpeg4|mpeg4|1"), 13, "mpeg4|mpeg4|yes|extra");
    line += "sixteenth[TAMBRIL]";
    TVideoProfile q;
    q.SetVideoCodecEnable(false);
    q.FromLine(line);
    TVideoProfile expected;
    expected.FromLine(kLine);
    // Compares every field through operator==, so the fourth group piece and the extra field must
    // leave no trace.
    EXPECT_EQ(q, expected);
}

TEST(VideoProfileTest, ClearAll) {
    TVideoProfile p = FullProfile();
    p.ClearAll();
    EXPECT_EQ(p, TVideoProfile());
    // In the cleared state every text field is empty and every flag is 1, which is also the state
    // a freshly constructed profile has.
    EXPECT_EQ(p.ToLine(),
              "[TAMBRIL][TAMBRIL][TAMBRIL][TAMBRIL]||1[TAMBRIL]||1[TAMBRIL]||1[TAMBRIL]||1[TAMBRIL]1[TAMBRIL]"
              "||1[TAMBRIL]||1[TAMBRIL]||1[TAMBRIL]||1[TAMBRIL]1[TAMBRIL]");
    EXPECT_TRUE(p.GetVideoCodecEnable() && p.GetVideoEnable() && p.GetAudioChannelEnable());
}

TEST(VideoProfileTest, SaveAndLoadGivesBackEveryField) {
    zctest::TTempDir dir;
    const TVideoProfile saved = FullProfile();
    const std::string file = dir.File("full.pf");
    saved.SaveProfileToFile(file);

    const std::string content = ReadAll(file);
    // The saved file must contain no plain separator anywhere, which shows the line on disk is not
    // readable as text.
    EXPECT_EQ(content.find("[TAMBRIL]"), std::string::npos);
    // The first newline must be the last byte: one enciphered line followed by a single newline.
    EXPECT_EQ(content.find('\n'), content.size() - 1) << "one line";
    EXPECT_EQ(app::DecipherText(content.substr(0, content.size() - 1)), saved.ToLine());

    TVideoProfile loaded;
    loaded.LoadProfileFromFile(file);
    EXPECT_EQ(loaded, saved);

    // Saving replaces the earlier content.
    TVideoProfile other;
    other.FromLine(kLine);
    other.SaveProfileToFile(file);
    // The same file is written a second time with different content, and the load must not see any
    // of the first profile.
    loaded.LoadProfileFromFile(file);
    EXPECT_EQ(loaded, other);
}

TEST(VideoProfileTest, PlainAndEncipheredFilesLoadAlike) {
    zctest::TTempDir dir;
    TVideoProfile plain, enciphered, crlf;
    // Only the first line of a file is read, and a plain line is accepted without deciphering.
    plain.LoadProfileFromFile(dir.Write("plain.pf", kLine + "\nignored second line\n"));
    enciphered.LoadProfileFromFile(dir.Write("enc.pf", app::EncipherText(kLine) + "\n"));
    // The three leading bytes are the UTF-8 byte order mark. Both it and the carriage return
    // before the newline must be skipped before deciphering.
    crlf.LoadProfileFromFile(dir.Write("crlf.pf", "\xEF\xBB\xBF" + app::EncipherText(kLine) + "\r\n"));
    EXPECT_EQ(plain.GetProfileName(), "My Phone");
    EXPECT_EQ(enciphered, plain);
    EXPECT_EQ(crlf, plain);
}

TEST(VideoProfileTest, OnlyRegularFilesOfBoundedSizeAreRead) {
    zctest::TTempDir dir;
    const TVideoProfile before = FullProfile();
    TVideoProfile p = before;
    // A device would read without end, a pipe without a writer block for ever.
    EXPECT_EQ(LoadError(p, "/dev/zero"), "cannot read the file: it is a device, not a file");
    const std::string fifo = dir.File("fifo.pf");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The load runs on its own thread so that a load blocked on the FIFO fails this test after two
    // seconds instead of hanging the whole run.
    auto loading = std::async(std::launch::async, [&] { return LoadError(p, fifo); });
    if (loading.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
        ADD_FAILURE() << "reading a named pipe blocks";
        // The reader is blocked inside open, waiting for a writer. A non-blocking write end
        // therefore opens, and closing it at once gives the reader end of file.
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // lets the reader go
        if (fd >= 0) ::close(fd);
    }
    EXPECT_EQ(loading.get(), "cannot read the file: it is a named pipe, not a file");
    // A profile is one short line: a huge file is refused even when it starts with one.
    const std::string big = dir.Write("big.pf", kLine + "\n");
    // Extends the file with zero bytes to 2 MiB, so its first line is still a valid profile. The
    // file must be refused on size alone, before that line is parsed.
    ASSERT_EQ(::truncate(big.c_str(), 2 * 1024 * 1024), 0);
    EXPECT_EQ(LoadError(p, big), "cannot read the file: it is larger than 1 MB");
    // None of the refused loads may have touched the profile.
    EXPECT_EQ(p, before);
}

TEST(VideoProfileTest, DamagedFilesFailAndLeaveTheProfile) {
    zctest::TTempDir dir;
    const TVideoProfile before = FullProfile();
    TVideoProfile p = before;

    EXPECT_EQ(LoadError(p, dir.File("missing.pf")), "cannot open the file");
    std::filesystem::create_directory(dir.File("folder.pf"));
    EXPECT_EQ(LoadError(p, dir.File("folder.pf")), "cannot read the file: it is a folder, not a file");
    // An empty file and a decoded line that is too short both give the same generic format error.
    EXPECT_EQ(LoadError(p, dir.Write("empty.pf", "")), "Invalid file format");
    // Text that is neither a plain profile line nor valid Base64 is reported as a Base64 error, so
    // a line without separators is taken to be enciphered.
    EXPECT_EQ(LoadError(p, dir.Write("junk.pf", "not a profile!\n")), "Invalid Base64 Character");
    EXPECT_EQ(LoadError(p, dir.Write("short.pf", app::Base64Encode("1234") + "\n")), "Invalid file format");

    // Too few fields, plain and enciphered; a group without its flag.
    const std::string cut = kLine.substr(0, kLine.find("2|1;2|1"));
    EXPECT_EQ(LoadError(p, dir.Write("cut.pf", cut)), "Damaged profile line: field 13 is missing");
    EXPECT_EQ(LoadError(p, dir.Write("cut2.pf", app::EncipherText(cut))),
              "Damaged profile line: field 13 is missing");
    std::string noFlag = kLine;
    // Removes the last "|1" of the sample-rate group, field 11 counting from 0, so that group
    // splits into only two parts.
    noFlag.replace(noFlag.find("44100|22050;44100|1"), 19, "44100|22050;44100");
    EXPECT_EQ(LoadError(p, dir.Write("group.pf", noFlag)), "Damaged profile line: field 11 has fewer than 3 parts");

    // Bytes flipped in an enciphered file.
    std::string enc = app::EncipherText(kLine);
    // Changes one character near the end to another Base64 letter. Only a failure is required
    // here, since the reason depends on where the change lands.
    enc[enc.size() - 6] = enc[enc.size() - 6] == 'A' ? 'B' : 'A';
    const std::string reason = LoadError(p, dir.Write("flipped.pf", enc));
    EXPECT_NE(reason, "loaded");

    EXPECT_EQ(p, before);
    try {
        p.LoadProfileFromFile(dir.File("missing.pf"));
    } catch (const app::EProfileError& e) {
        // The file name is also part of what(), not only of FileName().
        EXPECT_NE(std::string(e.what()).find("missing.pf"), std::string::npos) << "what() names the file";
    }
}

TEST(VideoProfileTest, SaveRefusesValuesThatWouldNotReadBack) {
    zctest::TTempDir dir;
    const std::string file = dir.Write("kept.pf", "old");
    TVideoProfile p = FullProfile();
    // A "|" inside a choice list would split its group into more parts on reading, so the save
    // throws instead of writing a profile that reads back different.
    p.SetVideoSizeAll("640x480|320x240");
    EXPECT_THROW(p.SaveProfileToFile(file), app::EProfileError);
    p = FullProfile();
    p.SetProfileName("a[TAMBRIL]b");
    EXPECT_THROW(p.SaveProfileToFile(file), app::EProfileError);
    // Both refused saves left the file as it was, so values are checked before the file is opened
    // for writing.
    EXPECT_EQ(ReadAll(file), "old");
    // "|" is fine outside the groups.
    p.SetProfileName("a|b");
    p.SaveProfileToFile(file);
    TVideoProfile q;
    q.LoadProfileFromFile(file);
    EXPECT_EQ(q.GetProfileName(), "a|b");

    // A path whose folder does not exist makes the save itself fail, and that failure is also
    // reported as EProfileError.
    EXPECT_THROW(p.SaveProfileToFile(dir.File("no/such/folder.pf")), app::EProfileError);
}

// Builds a plain profile line with a recognisable name and a Chinese name derived from it, so
// catalogue entries can be told apart.
std::string Named(const std::string& name) {
    TVideoProfile p;
    p.FromLine(kLine);
    p.SetProfileName(name);
    p.SetChineseProfileName(name + " gb");
    return p.ToLine() + "\n";
}

TEST(VideoProfileTest, CatalogueOrderPatternAndActiveProfile) {
    zctest::TTempDir dir;
    dir.Write("b.pf", Named("B"));
    dir.Write("A.PF", Named("A"));
    TVideoProfile enc;
    enc.FromLine(Named("C"));
    // One catalogue file is saved enciphered, so the scan must read plain and enciphered files
    // alike.
    enc.SaveProfileToFile(dir.File("c.Pf"));
    dir.Write("d.pf.txt", Named("not a profile"));
    dir.Write("notes.txt", "x");
    std::filesystem::create_directory(dir.File("x.pf"));

    const std::vector<std::string> files = app::FindProfileFiles(dir.Path());
    // The ".pf" extension matches in any letter case, but only as the whole ending. The "x.pf"
    // folder and "d.pf.txt" are left out, and the result is in A, b, c order.
    EXPECT_EQ(files, (std::vector<std::string>{dir.File("A.PF"), dir.File("b.pf"), dir.File("c.Pf")}));

    TVideoProfile active = FullProfile();
    const app::TProfileCatalogue cat = app::LoadProfile(dir.Path(), active);
    EXPECT_EQ(cat.DeviceNames(), (std::vector<std::string>{"A", "B", "C"}));
    ASSERT_EQ(cat.arrayCommonProfiles.size(), 3u);
    EXPECT_EQ(cat.arrayCommonProfiles[1].strFileName, dir.File("b.pf"));
    EXPECT_EQ(cat.arrayCommonProfiles[1].strPfTitle_en, "B");
    EXPECT_EQ(cat.arrayCommonProfiles[1].strPfTitle_gb, "B gb");
    EXPECT_TRUE(cat.Errors.empty());
    // The active entry is the last one in the list, index 2 here, and its profile is loaded into
    // active.
    EXPECT_EQ(cat.ActiveIndex, 2);
    EXPECT_EQ(active.GetProfileName(), "C");
    EXPECT_EQ(active.GetChineseProfileName(), "C gb");
}

TEST(VideoProfileTest, CatalogueSkipsDamagedFilesAndSelects) {
    zctest::TTempDir dir;
    dir.Write("1.pf", Named("One"));
    dir.Write("2.pf", "garbage!");
    dir.Write("3.pf", Named("Three"));
    TVideoProfile active;
    app::TProfileCatalogue cat = app::LoadProfile(dir.Path(), active);
    // Indexes count only the entries that loaded, so "Three" is index 1 and not 2.
    EXPECT_EQ(cat.DeviceNames(), (std::vector<std::string>{"One", "Three"}));
    ASSERT_EQ(cat.Errors.size(), 1u);
    EXPECT_NE(cat.Errors[0].find("2.pf"), std::string::npos);
    EXPECT_NE(cat.Errors[0].find("Invalid Base64 Character"), std::string::npos);
    EXPECT_EQ(active.GetProfileName(), "Three");

    app::SelectProfile(cat, 0, active);
    EXPECT_EQ(cat.ActiveIndex, 0);
    EXPECT_EQ(active.GetProfileName(), "One");

    // A file gone since start-up: the choice fails and nothing changes.
    std::filesystem::remove(dir.File("3.pf"));
    // Selecting re-reads the file from disk, so a removed file throws. An index past the end
    // throws std::out_of_range, and neither failure changes the selection or the profile.
    EXPECT_THROW(app::SelectProfile(cat, 1, active), app::EProfileError);
    EXPECT_THROW(app::SelectProfile(cat, 2, active), std::out_of_range);
    EXPECT_EQ(cat.ActiveIndex, 0);
    EXPECT_EQ(active.GetProfileName(), "One");
}

TEST(VideoProfileTest, EmptyOrMissingFolder) {
    zctest::TTempDir dir;
    TVideoProfile active = FullProfile();
    app::TProfileCatalogue cat = app::LoadProfile(dir.Path(), active);
    EXPECT_TRUE(cat.arrayCommonProfiles.empty());
    // An empty catalogue has ActiveIndex -1 and resets active to a default profile, discarding the
    // full one set above.
    EXPECT_EQ(cat.ActiveIndex, -1);
    EXPECT_EQ(active, TVideoProfile());
    // A folder with no profiles counts as one error, just like a folder that does not exist.
    EXPECT_EQ(cat.Errors.size(), 1u);

    cat = app::LoadProfile(dir.Path() / "absent", active);
    EXPECT_TRUE(cat.arrayCommonProfiles.empty());
    EXPECT_EQ(cat.Errors.size(), 1u);
}

// The profiles shipped with the program, as staged beside it.
TEST(VideoProfileTest, ShippedProfiles) {
    // The folder the shipped profiles are staged in comes from the environment, so the test fails
    // up front if it is missing.
    const char* bin = std::getenv("ZC_TEST_BIN");
    ASSERT_TRUE(bin && *bin) << "ZC_TEST_BIN not set";
    TVideoProfile active;
    const app::TProfileCatalogue cat = app::LoadProfile(std::filesystem::path(bin) / "profile", active);
    // gtest evaluates the streamed message only when the check fails, so front() is never called
    // on an empty list.
    EXPECT_TRUE(cat.Errors.empty()) << cat.Errors.front();
    ASSERT_GE(cat.arrayCommonProfiles.size(), 10u);

    for (const app::TProfile& entry : cat.arrayCommonProfiles) {
        TVideoProfile p;
        p.LoadProfileFromFile(entry.strFileName);
        EXPECT_FALSE(p.GetProfileName().empty());
        EXPECT_FALSE(p.GetChineseProfileName().empty());
        // Every default is among its own choices.
        const auto listed = [](const std::string& def, const std::string& all) {
            for (const std::string& c : TVideoProfile::split(all, ";"))
                if (c == def) return true;
            return false;
        };
        EXPECT_TRUE(listed(p.GetVideoBirateDefault(), p.GetVideoBirateAll())) << entry.strFileName;
        EXPECT_TRUE(listed(p.GetVideoFrameRateDefault(), p.GetVideoFrameRateAll())) << entry.strFileName;
        EXPECT_TRUE(listed(p.GetVideoSizeDefault(), p.GetVideoSizeAll())) << entry.strFileName;
        EXPECT_TRUE(listed(p.GetAudioBitrateDefault(), p.GetAudioBitrateAll())) << entry.strFileName;
        EXPECT_TRUE(listed(p.GetAudioSampleRateDefault(), p.GetAudioSampleRateAll())) << entry.strFileName;
        EXPECT_TRUE(listed(p.GetAudioChannelDefault(), p.GetAudioChannelAll())) << entry.strFileName;
        // Every shipped profile whose default audio codec is libopus must also default to a 48000
        // sample rate.
        if (p.GetAudioCodecDefault() == "libopus") {
            EXPECT_EQ(p.GetAudioSampleRateDefault(), "48000");
        }

        // The enciphered form reads back the same.
        zctest::TTempDir dir;
        p.SaveProfileToFile(dir.File("copy.pf"));
        TVideoProfile copy;
        copy.LoadProfileFromFile(dir.File("copy.pf"));
        EXPECT_EQ(copy, p);
    }

    // Reloads every catalogue file on each call and succeeds when one profile matches all five
    // defaults, which pins down a set of shipped profiles without relying on their file names.
    const auto has = [&](const char* ext, const char* vcodec, const char* size, const char* acodec,
                         const char* rate) {
        for (const app::TProfile& entry : cat.arrayCommonProfiles) {
            TVideoProfile p;
            p.LoadProfileFromFile(entry.strFileName);
            if (p.GetProfileExt() == ext && p.GetVideoCodecDefault() == vcodec && p.GetVideoSizeDefault() == size &&
                p.GetAudioCodecDefault() == acodec && p.GetAudioSampleRateDefault() == rate)
                return true;
        }
        return false;
    };
    EXPECT_TRUE(has("mp4", "libx264", "1280x720", "aac", "48000"));
    EXPECT_TRUE(has("mp4", "libx264", "1920x1080", "aac", "48000"));
    EXPECT_TRUE(has("mkv", "libx265", "auto", "aac", "48000"));
    EXPECT_TRUE(has("m4a", "libx264", "auto", "aac", "44100"));
    EXPECT_TRUE(has("mp4", "mpeg4", "320x240", "aac", "44100"));
    EXPECT_TRUE(has("3gp", "h263", "176x144", "aac", "22050"));
    EXPECT_TRUE(has("avi", "mpeg4", "640x480", "libmp3lame", "44100"));
    EXPECT_TRUE(has("webm", "libvpx-vp9", "1280x720", "libopus", "48000"));
    EXPECT_TRUE(has("mkv", "libx264", "auto", "aac", "48000"));

    // The phone profile sorts last and is the one active at start.
    EXPECT_EQ(active.GetProfileExt(), "mp4");
    EXPECT_EQ(active.GetVideoCodecDefault(), "libx264");
    // Because the last entry becomes active, the phone profile must be the last one in file-name
    // order.
    EXPECT_EQ(cat.ActiveIndex, static_cast<int>(cat.arrayCommonProfiles.size()) - 1);
}

TEST(VideoProfileTest, SummaryOfTheValuesInForce) {
    TVideoProfile p;
    p.FromLine("Phone[TAMBRIL]P[TAMBRIL]mp4[TAMBRIL]mp4[TAMBRIL]libx264|libx264|1[TAMBRIL]2500k|2500k|1[TAMBRIL]30|30|1"
               "[TAMBRIL]1280x720|1280x720|1[TAMBRIL]1[TAMBRIL]aac|aac|1[TAMBRIL]128k|128k|1[TAMBRIL]48000|48000|1"
               "[TAMBRIL]2|2|1[TAMBRIL]1[TAMBRIL]");
    // Parts are joined with a middle dot. For example, size "1280x720", frame rate "30 fps",
    // libx264 shown as "H.264" with bitrate "2500k", then aac as "AAC", 48000 as "48 kHz", and 2
    // channels as "stereo".
    EXPECT_EQ(app::ProfileSummary(p), "1280x720 \u00b7 30 fps \u00b7 H.264 2500k \u00b7 AAC 128k 48 kHz stereo");
    p.SetVideoSizeDefault("-1");
    p.SetVideoFrameRateDefault("Auto");
    p.SetVideoCodecDefault("libx265");
    p.SetAudioSampleRateDefault("22050");
    p.SetAudioChannelDefault("1");
    p.SetAudioCodecDefault("some_codec");
    // Size "-1" and frame rate "Auto" stand for the source's values. libx265 is shown as "HEVC",
    // an unknown codec keeps its own name, 22050 becomes "22.05 kHz", and one channel becomes
    // "mono".
    EXPECT_EQ(app::ProfileSummary(p),
              "source size \u00b7 source frame rate \u00b7 HEVC 2500k \u00b7 some_codec 128k 22.05 kHz mono");
    p.SetVideoEnable(false);
    p.SetAudioSampleRateDefault("44100");
    p.SetAudioChannelDefault("6");
    // With video off, all the video parts collapse into "no video". A channel count other than 1
    // or 2 is given as a number, and 44100 becomes "44.1 kHz".
    EXPECT_EQ(app::ProfileSummary(p), "no video \u00b7 some_codec 128k 44.1 kHz 6 channels");
    p.SetAudioEnable(false);
    EXPECT_EQ(app::ProfileSummary(p), "no video \u00b7 no sound");
}

} // namespace
