// The application core when the media libraries did not load: a damaged copy
// in the program's lib folder. Nothing of the libraries may be called then.
#include "app/ConverterCore.h"
#include "app/PathsAndLinks.h"
#include "avbind/FFLoad.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace app;

TEST(NoLibraries, FilesAreListedAndARunFailsEachRowWithoutCallingThem) {
    zctest::TTempDir dir;
    std::filesystem::create_directories(dir.File("program/lib"));
    // A file that carries the library's name but is not a library makes LoadLibraries fail, and
    // LoadError names that file.
    dir.Write("program/lib/libavcodec.so.59", "not a library");
    const std::string clip = dir.Write("clip.mkv", "not a video either");
    TfrmCommon common({dir.File("program") + "/", dir.File("appdata"), dir.File("docs"), [](const std::string&) {}});
    TConverterCore core(common);
    core.StartLog();
    ASSERT_FALSE(core.LoadLibraries());
    EXPECT_NE(core.LoadError().find("libavcodec.so.59"), std::string::npos) << core.LoadError();

    ASSERT_TRUE(core.Run().AddFile(clip));
    ASSERT_EQ(core.Run().Rows().size(), 1u);
    // Files can still be added while the libraries are missing. A length of -1 marks a file that
    // was not probed.
    EXPECT_EQ(core.Run().Rows()[0].Length, -1);
    core.Run().AddFolder(dir.Path().string(), false, ReadableExtensions());

    const TProfileValues profile{"mp4", "mpeg4", "300k", "25", "auto", "aac", "64k", "44100", "2"};
    // Start returns false and marks every row Failed with a fixed reason, instead of calling into
    // the libraries.
    EXPECT_FALSE(core.Run().Start(profile, dir.File("out"), 1));
    for (const TListRow& row : core.Run().Rows()) {
        EXPECT_EQ(row.State, TRowState::Failed);
        EXPECT_EQ(row.Reason, "the media libraries are not loaded");
    }
    EXPECT_TRUE(AllowedContainers(clip).empty());
}
