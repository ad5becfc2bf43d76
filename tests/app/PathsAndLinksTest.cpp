/*
 * Tests TfrmCommon, which works out folders, settings and links from product.ini in the program
 * folder and config.ini in the per-product data folder. The fixture creates app and data folders
 * in a TTempDir and writes product.ini through Product. It also passes a launcher callback that
 * records each target in Opened instead of opening it. Config gives the expected folder
 * data/Zconv<tag>Converter/, so an empty tag gives ZconvConverter. The tests cover values being
 * read again from the files, the way language and product ID choose links, the default folders
 * taken from the environment, and the static helpers.
 */
#include "app/IniFile.h"
#include "app/PathsAndLinks.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <unistd.h>

using app::TCommonFolders;
using app::TfrmCommon;
using app::TIniFile;
using zctest::TTempDir;

namespace {

// Sets an environment variable for one scope and restores the old value.
class TEnvGuard {
public:
    // Saves any current value before changing it. A null value unsets the variable for the scope.
    TEnvGuard(const char* name, const char* value) : FName(name) {
        if (const char* old = std::getenv(name)) FOld = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    // Nested guards on one variable unwind in reverse order. c2 saved the state c left (unset) and
    // restores that, and then c restores the value that was there first.
    ~TEnvGuard() {
        if (FOld) ::setenv(FName, FOld->c_str(), 1);
        else ::unsetenv(FName);
    }

private:
    // Only the pointer is stored, so the name must outlive the guard, which string literals do.
    const char* FName;
    // Left empty when the variable was unset before the guard was made.
    std::optional<std::string> FOld;
};

class PathsAndLinksTest : public testing::Test {
protected:
    TTempDir Dir;
    // Each target handed to the launcher, in call order.
    std::vector<std::string> Opened;

    std::string AppDir() const { return Dir.File("app"); }
    std::string DataDir() const { return Dir.File("data"); }
    std::string DocsDir() const { return Dir.File("docs"); }

    void SetUp() override {
        std::filesystem::create_directories(AppDir());
        std::filesystem::create_directories(DataDir());
    }
    void Product(const std::string& content) { Dir.Write("app/product.ini", content); }
    // Builds a new object on each call, so it reads whatever product.ini and config.ini hold at
    // that moment.
    TfrmCommon Make() {
        return TfrmCommon(TCommonFolders{AppDir(), DataDir(), DocsDir(),
                                         [this](const std::string& t) { Opened.push_back(t); }});
    }
    std::string Config(const std::string& tag) const { return DataDir() + "/Zconv" + tag + "Converter/"; }
};

} // namespace

TEST_F(PathsAndLinksTest, PathsFollowTheProductTag) {
    Product("[product]\nproductTag=X7\nproductID=22\n");
    TfrmCommon common = Make();
    // The app folder gets a trailing slash. The configuration files sit under the tag-named
    // folder.
    EXPECT_EQ(common.strCommonAppPath, AppDir() + "/");
    EXPECT_EQ(common.GetIniProductFileName(), AppDir() + "/product.ini");
    EXPECT_EQ(common.GetConfigPath(), Config("X7"));
    EXPECT_EQ(common.strCommonSettingFile, Config("X7") + "config.ini");
    EXPECT_EQ(common.GetIniConfigFileName(), common.strCommonSettingFile);
    EXPECT_EQ(common.GetLogFileName(), Config("X7") + "log.txt");
    EXPECT_EQ(common.GetDefaultOutputFolder(), DocsDir() + "/ZconvX7Converter");
    EXPECT_TRUE(std::filesystem::is_directory(Config("X7"))) << "the configuration folder is made at start-up";
    EXPECT_EQ(common.GetProductID(), 22);
    // The help link carries the product ID.
    EXPECT_NE(common.strCommonHelpUrl.find("22"), std::string::npos);

    // Read at each call.
    Product("[product]\nproductTag=Y\n");
    // Both getters read product.ini again without a rebuild. A missing productID reads as 0.
    EXPECT_EQ(common.GetProductTag(), "Y");
    EXPECT_EQ(common.GetProductID(), 0);
}

TEST_F(PathsAndLinksTest, MissingProductFileGivesEmptyTagAndDefaultEdition) {
    TfrmCommon common = Make();
    // Without product.ini the tag is empty, and the folder names simply lose it.
    EXPECT_EQ(common.GetProductTag(), "");
    EXPECT_EQ(common.GetConfigPath(), Config(""));
    EXPECT_EQ(common.GetDefaultOutputFolder(), DocsDir() + "/ZconvConverter");

    Product("[product]\nproductID=21\n");
    const std::string edition21 = Make().strCommonHelpUrl;
    // With no product file, with ID 21, with 5 and with a non-number the help link is the same. ID
    // 9 gets a different one.
    EXPECT_EQ(common.strCommonHelpUrl, edition21);
    for (const char* other : {"5", "abc"}) {
        Product(std::string("[product]\nproductID=") + other + "\n");
        EXPECT_EQ(Make().strCommonHelpUrl, edition21) << other;
    }
    Product("[product]\nproductID=9\n");
    EXPECT_NE(Make().strCommonHelpUrl, edition21);
}

TEST_F(PathsAndLinksTest, LanguageSettingChoosesFileAndLinks) {
    std::filesystem::create_directories(Config(""));
    const std::string settings = Config("") + "config.ini";
    const TfrmCommon english = Make();
    // When there is no config.ini, iLanguage is 2 and the English file is used.
    EXPECT_EQ(english.iLanguage, 2);
    EXPECT_EQ(english.strCommonLanguageFile, AppDir() + "/language/en.ini");

    struct TCase {
        const char* Value;
        const char* File;
    };
    // "1" selects gb.ini and "3" selects jp.ini. Everything else, including 0, 7 and a non-number,
    // gives en.ini.
    for (const TCase& c : {TCase{"1", "gb.ini"}, TCase{"3", "jp.ini"}, TCase{"2", "en.ini"}, TCase{"0", "en.ini"},
                           TCase{"7", "en.ini"}, TCase{"x", "en.ini"}}) {
        Dir.Write("data/ZconvConverter/config.ini", std::string("[Common]\nLanguage=") + c.Value + "\n");
        const TfrmCommon common = Make();
        EXPECT_EQ(common.strCommonLanguageFile, AppDir() + "/language/" + c.File) << c.Value;
        // Chinese has its own links; every other choice has the English set.
        const bool chinese = std::string(c.File) == "gb.ini";
        EXPECT_EQ(common.strCommonHelpUrl != english.strCommonHelpUrl, chinese) << c.Value;
        EXPECT_EQ(common.strCommonHowToUseItunes != english.strCommonHowToUseItunes, chinese) << c.Value;
        EXPECT_FALSE(common.strFeedbackUrl.empty());
    }
}

TEST_F(PathsAndLinksTest, SettingsDefaultsAndWrites) {
    TfrmCommon common = Make();
    // Without config.ini both display flags default to on, and the version is empty.
    EXPECT_TRUE(common.isDisplayHelpDialog());
    EXPECT_TRUE(common.isDisplayHowToUseItunes());
    EXPECT_EQ(common.GetVersion(), "");

    common.SetDisplayHelpDialog(false);
    common.SetDisplayHowToUseItunes(true);
    EXPECT_FALSE(common.isDisplayHelpDialog());
    EXPECT_TRUE(common.isDisplayHowToUseItunes());
    // Turning the flag off is stored as "0" under [setting].
    EXPECT_EQ(TIniFile(common.strCommonSettingFile).ReadString("setting", "displayHelpDialog", ""), "0");

    // Only 1 counts as on.
    Dir.Write("data/ZconvConverter/config.ini",
              "[app]\nversion=2.1\n[setting]\ndisplayHelpItunes=2\ndisplayHelpDialog=0x1\nfolder=/srv/out\n");
    // Here "2" reads as off while "0x1" reads as on. Values are read again at each call, and the
    // folder setting replaces the default output folder.
    EXPECT_FALSE(common.isDisplayHowToUseItunes());
    EXPECT_TRUE(common.isDisplayHelpDialog());
    EXPECT_EQ(common.GetVersion(), "2.1");
    EXPECT_EQ(common.GetDefaultOutputFolder(), "/srv/out");

    std::filesystem::remove_all(Config(""));
    // Once the folder is removed, writing throws EIniFileError, and reading falls back to the
    // defaults.
    EXPECT_THROW(common.SetDisplayHelpDialog(true), app::EIniFileError);
    EXPECT_TRUE(common.isDisplayHelpDialog()) << "defaults again once the file is gone";
}

TEST_F(PathsAndLinksTest, FoldersFromTheEnvironment) {
    const std::string home = Dir.File("home");
    std::filesystem::create_directories(home + "/.config");
    TEnvGuard h("HOME", home.c_str());
    TEnvGuard c("XDG_CONFIG_HOME", nullptr);
    TEnvGuard d("XDG_DOCUMENTS_DIR", nullptr);

    {
        TfrmCommon common;
        // With the XDG variables unset, the data folder is HOME/.config and the documents folder
        // is HOME/Documents. The program folder is the directory of /proc/self/exe with a trailing
        // slash.
        EXPECT_EQ(common.GetAppDataPath(), home + "/.config");
        EXPECT_EQ(common.GetMyDocmentPath(), home + "/Documents");
        const std::string exeDir = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
        EXPECT_EQ(common.GetAppPath(), exeDir + "/");
    }

    Dir.Write("home/.config/user-dirs.dirs", "# written by xdg-user-dirs-update\n"
                                             "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                                             "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
    // A documents entry in user-dirs.dirs, with $HOME expanded, replaces the Documents default.
    EXPECT_EQ(TfrmCommon().GetMyDocmentPath(), home + "/Dokumente");
    Dir.Write("home/.config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/\"\n");
    EXPECT_EQ(TfrmCommon().GetMyDocmentPath(), home + "/Documents") << "an entry naming home is disabled";

    const std::string xdg = Dir.File("xdgconfig");
    TEnvGuard c2("XDG_CONFIG_HOME", xdg.c_str());
    TEnvGuard d2("XDG_DOCUMENTS_DIR", Dir.File("mydocs/").c_str());
    TfrmCommon common;
    EXPECT_EQ(common.GetAppDataPath(), xdg);
    // XDG_CONFIG_HOME replaces the data folder, and XDG_DOCUMENTS_DIR gives the documents folder
    // with its trailing slash trimmed.
    EXPECT_EQ(common.GetMyDocmentPath(), Dir.File("mydocs"));
    EXPECT_EQ(common.GetConfigPath().rfind(xdg + "/Zconv", 0), 0u);
    // The configuration folder is created under the XDG folder when the object is constructed.
    EXPECT_TRUE(std::filesystem::is_directory(common.GetConfigPath()));
}

TEST(CommonHelpersTest, CreateFolder) {
    TTempDir dir;
    // Doubled and trailing slashes are accepted, and missing parents are created. An existing
    // folder, a path under a plain file and an empty path all pass without an exception.
    TfrmCommon::CreateFolder(dir.File("Out/sub//"));
    EXPECT_TRUE(std::filesystem::is_directory(dir.File("Out/sub")));
    TfrmCommon::CreateFolder(dir.File("Out"));
    EXPECT_TRUE(std::filesystem::is_directory(dir.File("Out/sub")));
    // Under a plain file nothing can be made, and nothing is said.
    dir.Write("file", "x");
    EXPECT_NO_THROW(TfrmCommon::CreateFolder(dir.File("file/sub/")));
    EXPECT_NO_THROW(TfrmCommon::CreateFolder(""));
}

TEST(CommonHelpersTest, Split) {
    using V = std::vector<std::string>;
    // Empty pieces are dropped, and a separator may be longer than one character. An empty
    // separator returns the whole text as one piece.
    EXPECT_EQ(TfrmCommon::split("a;;b;", ";"), (V{"a", "b"}));
    EXPECT_EQ(TfrmCommon::split("01:02:03", ":"), (V{"01", "02", "03"}));
    EXPECT_EQ(TfrmCommon::split("::5", ":"), (V{"5"}));
    EXPECT_EQ(TfrmCommon::split("", ":"), V{});
    EXPECT_EQ(TfrmCommon::split("a--b----c", "--"), (V{"a", "b", "c"}));
    EXPECT_EQ(TfrmCommon::split("abc", ""), V{"abc"});
}

// The web site, update page and support address are the product file's;
// an empty or example address is none, and opening it does nothing.
TEST_F(PathsAndLinksTest, WebSiteUpdatesAndSupportAreTheProductFiles) {
    Product("[product]\nproductTag=Video\nproductID=21\nhomePage=https://zconv.net/\n"
            "updatePage=https://zconv.net/download\nsupportEmail=help@zconv.net\n");
    const TfrmCommon real = Make();
    EXPECT_EQ(real.strCommonHomepageUrl, "https://zconv.net/");
    EXPECT_EQ(real.strCommonUpdateUrl, "https://zconv.net/download");
    EXPECT_EQ(real.strCommonSupportEmail, "help@zconv.net");

    Product("[product]\nproductTag=Video\nhomePage=\nupdatePage=http://www.example.com/update\n"
            "supportEmail=support@zconv.example.org\n");
    // An empty homePage and addresses on example domains are all kept as empty strings, so the
    // three shell calls after this open nothing.
    TfrmCommon none = Make();
    EXPECT_EQ(none.strCommonHomepageUrl, "");
    EXPECT_EQ(none.strCommonUpdateUrl, "");
    EXPECT_EQ(none.strCommonSupportEmail, "");
    none.shellForHomePageUrl();
    none.shellForUpdateUrl();
    none.shellForSupportEmail();
    EXPECT_TRUE(Opened.empty());

    // Rejects text with no host, along with reserved example, test and invalid names. A host that
    // only contains "example", such as example.co.uk, is accepted.
    for (const char* fake : {"", "x", "mailto:a@example.org", "http://test.example/", "a@b.invalid", "https://host.test"})
        EXPECT_FALSE(app::IsRealAddress(fake)) << fake;
    for (const char* real : {"https://zconv.net/help", "a@zconv.net", "mailto:a@mail.zconv.org", "http://example.co.uk"})
        EXPECT_TRUE(app::IsRealAddress(real)) << real;
}

TEST_F(PathsAndLinksTest, LinksGoThroughTheLauncher) {
    Product("[product]\nproductTag=Video\nhomePage=https://zconv.net/\nsupportEmail=help@zconv.net\n");
    TfrmCommon common = Make();
    common.visitHyperLink("/tmp/out/");
    common.visitHyperLink("");
    common.shellForHomePageUrl();
    common.shellForSupportEmail();
    common.shellForFeedback();
    common.shellForHelpUrl();
    common.shellForHowToUseItunes();
    // Seven calls produce six entries because the empty path is not passed to the launcher. The
    // paths and links are passed unchanged, while the support address gets "mailto:" in front.
    ASSERT_EQ(Opened.size(), 6u);
    EXPECT_EQ(Opened[0], "/tmp/out/");
    EXPECT_EQ(Opened[1], common.strCommonHomepageUrl);
    EXPECT_EQ(Opened[2], "mailto:" + common.strCommonSupportEmail);
    EXPECT_EQ(Opened[3], common.strFeedbackUrl);
    EXPECT_EQ(Opened[4], common.strCommonHelpUrl);
    EXPECT_EQ(Opened[5], common.strCommonHowToUseItunes);
}
