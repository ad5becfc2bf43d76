/*
 * Tests how the language INI file is loaded into a texts object. FullFile builds a file that
 * covers every key from app::LanguageKeys, with each value set to "<section>.<key>", so any lookup
 * shows which entry it came from. The tests write that file into a TTempDir next to a settings
 * file that holds the version. They check that the product tag is put into the title and the two
 * format texts, that missing files or keys give empty texts, that loading stops at the first bad
 * format, and how FormatTagText behaves on its own. The later tests read the shipped files and the
 * window's sources from the folders named by the ZC_TEST_BIN environment variable and the
 * ZC_SOURCE_DIR macro.
 */
#include "app/IniFile.h"
#include "app/Language.h"
#include "app/VideoProfile.h"
#include "app/PathsAndLinks.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>

#include <cstdlib>
#include <filesystem>
#include <set>

using app::EFormatError;
using app::FormatTagText;
using app::LoadLanguage;
using app::TIniFile;
using zctest::TTempDir;

namespace {

// Gives an empty string when ZC_TEST_BIN is unset, and the shipped-file tests assert against that
// before they build any path from it.
std::string BinDir() {
    const char* bin = std::getenv("ZC_TEST_BIN");
    return bin ? bin : "";
}

// A language file with every key set to "<section>.<key>", except the format texts.
std::string FullFile(const std::string& title = "Converter for %s") {
    std::string out;
    std::string section;
    for (const app::TLanguageKey& k : app::LanguageKeys()) {
        // The section is assigned inside the expression, and a header is written only when the
        // section changes. If the key list interleaves sections, a header is written again.
        if (section != k.Section) out += std::string("[") + (section = k.Section) + "]\n";
        std::string value = std::string(k.Section) + "." + k.Key;
        // The three format texts get real placeholders instead of the marker value. "100%%" checks
        // that an escaped percent comes out as a single sign after formatting.
        if (std::string(k.Key) == "Title") value = title;
        if (std::string(k.Key) == "labelOutputFolderNotice") value = "Saved in Documents/%s, 100%%";
        if (std::string(k.Key) == "labelWelcom") value = "Welcome to %s. %s converts video.";
        out += std::string(k.Key) + "=" + value + "\n";
    }
    return out;
}

} // namespace

TEST(LanguageTest, TitleAndFormatTextsReceiveTheProductTag) {
    TTempDir dir;
    const std::string lang = dir.Write("en.ini", FullFile());
    const std::string settings = dir.Write("config.ini", "[app]\nversion=2.1\n");
    // Each %s is filled with the tag "X7", and the title also gets a space and the settings file's
    // version, so "Converter for %s" becomes "Converter for X7 2.1".
    auto t = LoadLanguage(lang, settings, "X7");
    EXPECT_EQ(t.Error, "");
    EXPECT_EQ(t.ApplicationTitle, "Converter for X7 2.1");
    EXPECT_EQ(t.Caption("frmMain", "Caption"), "Converter for X7 2.1");
    EXPECT_EQ(t.Caption("frmMain", "labelOutputFolderNotice"), "Saved in Documents/X7, 100%");
    EXPECT_EQ(t.Caption("frmHelpDialog", "labelWelcom"), "Welcome to X7. X7 converts video.");
    // Other texts are used unchanged, %s or not.
    EXPECT_EQ(t.Caption("FRMMAIN", "n_add"), "frmMain.N_Add");
    // The lookup just above shows that section and key match regardless of case. The help dialog's
    // "Caption" comes from its title entry, while frmSettingAdvance keeps its own Caption key.
    EXPECT_EQ(t.Caption("frmHelpDialog", "Caption"), "frmHelpDialog.title");
    EXPECT_EQ(t.Caption("frmSettingAdvance", "Caption"), "frmSettingAdvance.Caption");
    // These str... texts are plain fields filled from frmMain entries, and, as the last check
    // shows, Caption cannot reach them.
    EXPECT_EQ(t.strLanguage_MsgDontLoadAVLib, "frmMain.strLanguage_MsgDontLoadAVLib");
    EXPECT_EQ(t.strLanguage_ErrorFormatAudioSampleRateDefault, "frmMain.strLanguage_ErrorFormatAudioSampleRateDefault");
    EXPECT_EQ(t.strCommonButtonConverterStop, "frmMain.strCommonButtonConverterStop");
    EXPECT_EQ(t.strLanguage_MsgProcessFinished, "frmMain.strLanguage_MsgProcessFinished");
    EXPECT_EQ(t.Caption("frmMain", "strLanguage_MsgProcessFinished"), "") << "fields are not captions";

    // Without a version the title ends in a space.
    EXPECT_EQ(LoadLanguage(lang, dir.File("none.ini"), "X7").ApplicationTitle, "Converter for X7 ");
}

TEST(LanguageTest, MissingFileOrKeysGiveEmptyTexts) {
    TTempDir dir;
    const std::string settings = dir.Write("config.ini", "[app]\nversion=2.1\n");
    // A missing language file is not an error. Every text is empty, and the title is only the
    // space and the version: " 2.1".
    auto none = LoadLanguage(dir.File("missing.ini"), settings, "X7");
    EXPECT_EQ(none.Error, "");
    EXPECT_EQ(none.ApplicationTitle, " 2.1");
    EXPECT_EQ(none.Caption("frmMain", "ButtonAdd"), "");
    EXPECT_EQ(none.Caption("frmMain", "labelOutputFolderNotice"), "");
    EXPECT_EQ(none.strCommonButtonConverterStart, "");

    std::string partial = FullFile();
    // Dropping two entries empties only those two texts, while their neighbours columns2 and
    // N_Splitter2 still load.
    for (const char* drop : {"N_Splitter1=frmMain.N_Splitter1\n", "columns3=frmMain.columns3\n"})
        partial.erase(partial.find(drop), std::string(drop).size());
    auto t = LoadLanguage(dir.Write("partial.ini", partial), settings, "X7");
    EXPECT_EQ(t.Caption("frmMain", "N_Splitter1"), "");
    EXPECT_EQ(t.Caption("frmMain", "columns3"), "");
    EXPECT_EQ(t.Caption("frmMain", "columns2"), "frmMain.columns2");
    EXPECT_EQ(t.Caption("frmMain", "N_Splitter2"), "frmMain.N_Splitter2");
}

TEST(LanguageTest, FormatErrorStopsLoadingAtThatKey) {
    TTempDir dir;
    std::string text = FullFile();
    const std::string notice = "Saved in Documents/%s, 100%%";
    // With "%s and %s" there are two placeholders but only one tag, so formatting fails, and the
    // error quotes the offending text. Keys loaded before the notice keep their values, while the
    // notice and every later key stay empty, which shows that loading follows the key order and
    // stops there.
    text.replace(text.find(notice), notice.size(), "%s and %s");
    auto t = LoadLanguage(dir.Write("bad.ini", text), dir.File("none.ini"), "X7");
    EXPECT_NE(t.Error.find("%s and %s"), std::string::npos) << t.Error;
    EXPECT_EQ(t.Caption("frmMain", "ButtonSelectOuputFolder"), "frmMain.ButtonSelectOuputFolder");
    EXPECT_EQ(t.Caption("frmMain", "labelOutputFolderNotice"), "");
    EXPECT_EQ(t.strCommonButtonConverterStart, "");
    EXPECT_EQ(t.Caption("frmSetting", "Caption"), "");

    auto badTitle = LoadLanguage(dir.Write("title.ini", FullFile("%s %s")), dir.File("none.ini"), "X7");
    EXPECT_FALSE(badTitle.Error.empty());
    // A bad title leaves frmMain's N_Add empty as well, so the title is read before the frmMain
    // entries.
    EXPECT_EQ(badTitle.Caption("frmMain", "N_Add"), "");
}

TEST(LanguageTest, FormatTagText) {
    // Each %s takes the next argument. When the text has no placeholder, the extra arguments are
    // ignored.
    EXPECT_EQ(FormatTagText("%s/%s", {"a", "b"}), "a/b");
    EXPECT_EQ(FormatTagText("50%% of %s", {"X7"}), "50% of X7");
    EXPECT_EQ(FormatTagText("no places", {"X7"}), "no places");
    // Width, left alignment and precision act as in printf's s conversion: "ab" is padded to four
    // on the left, "cd" is padded on the right, and "ef" is cut to one character.
    EXPECT_EQ(FormatTagText("[%4s][%-4s][%.1s]", {"ab", "cd", "ef"}), "[  ab][cd  ][e]");
    // "%1:s" picks argument 1 ("b") and "%0:s" picks "a". The plain %s after them takes the
    // argument following the last one used, which gives "b".
    EXPECT_EQ(FormatTagText("%1:s %0:s %s", {"a", "b"}), "b a b");
    // Precision counts characters, not bytes, so the one-character cut keeps the whole first
    // Japanese character.
    EXPECT_EQ(FormatTagText("%.1s", {"変換"}), "変");
    // Each of these throws: too many placeholders, a conversion other than s, a trailing lone %, a
    // width or precision with no conversion, an index past the arguments, and an unknown letter.
    for (const char* bad : {"%s %s", "%d", "100%", "%-", "%.s", "%2:s", "%x"})
        EXPECT_THROW(FormatTagText(bad, {"X7"}), EFormatError) << bad;
}

TEST(LanguageTest, LoadsTheFileTheSettingsChoose) {
    TTempDir dir;
    std::filesystem::create_directories(dir.File("app/language"));
    std::filesystem::create_directories(dir.File("data/ZconvX7Converter"));
    dir.Write("app/product.ini", "[product]\nproductTag=X7\n");
    dir.Write("app/language/gb.ini", "[App]\nTitle=转换器 %s\n[frmMain]\nButtonAdd=添加\n");
    dir.Write("data/ZconvX7Converter/config.ini", "[common]\nlanguage=1\n[app]\nversion=3.0\n");
    // LoadLanguage(common) takes the tag from app/product.ini and the language from
    // data/Zconv<tag>Converter/config.ini. There, language=1 selects language/gb.ini, even though
    // the section is written in lowercase.
    app::TfrmCommon common({dir.File("app"), dir.File("data"), dir.File("docs"), [](const std::string&) {}});
    auto t = LoadLanguage(common);
    EXPECT_EQ(t.ApplicationTitle, "转换器 X7 3.0");
    EXPECT_EQ(t.Caption("frmMain", "ButtonAdd"), "添加");
}

// The shipped files, as staged beside the programs.
TEST(LanguageTest, ShippedFilesHoldEveryKeyAndFormatCleanly) {
    // Fails outright, rather than skipping, when ZC_TEST_BIN is unset.
    ASSERT_FALSE(BinDir().empty());
    std::map<std::string, std::set<std::string>> expected;
    for (const app::TLanguageKey& k : app::LanguageKeys()) expected[k.Section].insert(k.Key);

    for (const char* name : {"en.ini", "gb.ini", "jp.ini"}) {
        SCOPED_TRACE(name);
        const std::string path = BinDir() + "/language/" + name;
        ASSERT_TRUE(std::filesystem::exists(path));
        TIniFile ini(path);
        auto sections = ini.ReadSections();
        // A section header repeated in the file makes the list longer than its set.
        EXPECT_EQ(std::set<std::string>(sections.begin(), sections.end()).size(), sections.size());
        // Device names are the one section beyond the keys, where profiles lack the language.
        std::erase(sections, "Devices");
        // After Devices is removed, equal counts mean the file has no sections beyond the key
        // list.
        EXPECT_EQ(sections.size(), expected.size());
        for (const auto& [section, keys] : expected) {
            const auto found = ini.ReadSectionKeys(section);
            EXPECT_EQ(std::set<std::string>(found.begin(), found.end()), keys) << section;
            // found is a list, so a repeated key makes it longer than its set.
            EXPECT_EQ(found.size(), keys.size()) << section << ": duplicate keys";
            for (const std::string& key : keys) EXPECT_NE(ini.ReadString(section, key, ""), "") << key;
        }
        EXPECT_EQ(ini.ReadString("frmMain", "N_Splitter1", ""), "-");
        EXPECT_EQ(ini.ReadString("frmMain", "N_Splitter2", ""), "-");

        // An empty settings path gives no version, so the title is checked only for the tag.
        auto t = LoadLanguage(path, "", "TAG");
        EXPECT_EQ(t.Error, "");
        EXPECT_NE(t.ApplicationTitle.find("TAG"), std::string::npos);
        EXPECT_NE(t.Caption("frmMain", "labelOutputFolderNotice").find("TAG"), std::string::npos);
        const std::string welcome = t.Caption("frmHelpDialog", "labelWelcom");
        // find and rfind return different positions only when TAG occurs at least twice.
        EXPECT_NE(welcome.find("TAG"), welcome.rfind("TAG")) << "the tag appears twice";
    }

    TIniFile product(BinDir() + "/product.ini");
    EXPECT_TRUE(product.ValueExists("product", "productTag"));
    const int id = product.ReadInteger("product", "productID", 0);
    // product.ini must carry one of the three IDs this test accepts.
    EXPECT_TRUE(id == 21 || id == 22 || id == 9) << id;
}

// Every text the window's code takes from the language files is read by
// LoadLanguage and present in all three files, and no caption, tooltip,
// message or menu entry is set from an English literal in the code.
TEST(LanguageTest, EveryTextTheWindowShowsComesFromEveryLanguageFile) {
    ASSERT_FALSE(BinDir().empty());
    std::set<std::pair<std::string, std::string>> known;
    for (const app::TLanguageKey& k : app::LanguageKeys()) known.insert({k.Section, k.Key});
    // Matches Tr("key", .Text("key", TextOf(texts, "key" and TextOf(&FTexts, "key", and captures
    // the key. All of these are counted as frmMain keys.
    const std::regex main(R"re((?:\bTr|\.Text|TextOf\(texts,|TextOf\(&FTexts,)\(?\s*"(\w+)")re");
    // Captures both the section and the key of each Caption("section", "key") call.
    const std::regex caption(R"re(Caption\("(\w+)",\s*"(\w+)"\))re");
    // Matches a UI call whose first argument, bare or inside QString(, is a string literal that
    // starts with a Latin letter. Each such match fails the test.
    const std::regex literal(
        R"re((setText|setToolTip|showMessage|addAction|addButton|ShowMessageBox|ShowQuestionBox|setWindowTitle|setSpecialValueText|setPlaceholderText)\((QString\()?"[A-Za-z])re");
    std::set<std::pair<std::string, std::string>> used;
    for (const char* source : {"app/ui/MainWindow.cpp", "app/ui/Dialogs.cpp", "app/ConversionRun.cpp",
                               "app/VideoProfile.cpp"}) {
        SCOPED_TRACE(source);
        std::ifstream in(std::string(ZC_SOURCE_DIR) + "/" + source);
        ASSERT_TRUE(in) << source;
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (std::sregex_iterator it(text.begin(), text.end(), main), end; it != end; ++it)
            used.insert({"frmMain", (*it)[1]});
        for (std::sregex_iterator it(text.begin(), text.end(), caption), end; it != end; ++it)
            used.insert({(*it)[1], (*it)[2]});
        for (std::sregex_iterator it(text.begin(), text.end(), literal), end; it != end; ++it)
            ADD_FAILURE() << "an English text in the code: " << it->str();
    }
    // The row states are looked up by their English names.
    for (const char* state : {"Waiting", "Converting", "Done", "Failed", "Stopped", "Skipped"})
        used.insert({"frmMain", std::string("textState") + state});
    // Requiring more than 30 keys catches regexes that silently match nothing.
    EXPECT_GT(used.size(), 30u);
    for (const auto& [section, key] : used) {
        EXPECT_TRUE(known.count({section, key})) << section << "." << key << " is not read from the language file";
        for (const char* name : {"en.ini", "gb.ini", "jp.ini"})
            EXPECT_NE(TIniFile(BinDir() + "/language/" + name).ReadString(section, key, ""), "")
                << section << "." << key << " missing in " << name;
    }
}

// Japanese has a name for every shipped device (the profiles carry English and Chinese ones).
TEST(LanguageTest, JapaneseNamesEveryShippedDevice) {
    app::TVideoProfile active;
    const app::TProfileCatalogue catalogue = app::LoadProfile(BinDir() + "/profile", active);
    ASSERT_FALSE(catalogue.arrayCommonProfiles.empty());
    const app::TLanguageTexts t = LoadLanguage(BinDir() + "/language/jp.ini", "", "TAG");
    for (const app::TProfile& p : catalogue.arrayCommonProfiles) {
        // A non-empty result that also differs from the English title shows the Japanese file gave
        // its own name for that device.
        EXPECT_NE(t.DeviceName(p.strPfTitle_en), "") << p.strPfTitle_en;
        EXPECT_NE(t.DeviceName(p.strPfTitle_en), p.strPfTitle_en);
    }
}
