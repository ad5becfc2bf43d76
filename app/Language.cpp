/*
 * Builds the interface texts from a language INI file. LanguageKeys lists each section and key
 * that is read, its kind and how many product-tag places it has. LoadLanguage reads each key,
 * fills the tag places through FormatTagText, and then files the text as the title, a window
 * caption, a named field or a free text. Caption, Text and DeviceName look these up later with
 * case-insensitive names. Text and TextOf fill "%1".."%9" through FillPlaces and fall back to the
 * English text when there is no translation.
 */
#include "app/Language.h"

#include "app/IniFile.h"
#include "app/PathsAndLinks.h"

#include <cctype>

namespace app {

namespace {

using K = TLanguageKeyKind;

// Compares byte by byte through std::tolower, so "frmmain" matches "frmMain".
bool SameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Maps the K::Field key names, with exact letter case, to their members. An unknown name gives
// nullptr, and LoadLanguage then drops its text.
std::string* FieldOf(TLanguageTexts& t, const std::string& key) {
    static const std::pair<const char*, std::string TLanguageTexts::*> fields[] = {
        {"strCommonButtonConverterStart", &TLanguageTexts::strCommonButtonConverterStart},
        {"strCommonButtonConverterStop", &TLanguageTexts::strCommonButtonConverterStop},
        {"strLanguage_MsgDontLoadAVLib", &TLanguageTexts::strLanguage_MsgDontLoadAVLib},
        {"strLanguage_ErrorFormatVideoBirateDefault", &TLanguageTexts::strLanguage_ErrorFormatVideoBirateDefault},
        {"strLanguage_ErrorFormatVideoFrameRateDefault", &TLanguageTexts::strLanguage_ErrorFormatVideoFrameRateDefault},
        {"strLanguage_ErrorFormatVideoSizeDefault", &TLanguageTexts::strLanguage_ErrorFormatVideoSizeDefault},
        {"strLanguage_ErrorFormatAudioBitrateDefault", &TLanguageTexts::strLanguage_ErrorFormatAudioBitrateDefault},
        {"strLanguage_ErrorFormatAudioSampleRateDefault",
         &TLanguageTexts::strLanguage_ErrorFormatAudioSampleRateDefault},
        {"strLanguage_MsgProcessFinished", &TLanguageTexts::strLanguage_MsgProcessFinished},
    };
    for (const auto& [name, member] : fields)
        if (key == name) return &(t.*member);
    return nullptr;
}

// Precision counts code points, so a cut never splits a character.
std::string TakeCodePoints(const std::string& s, size_t count) {
    size_t i = 0;
    while (i < s.size() && count > 0) {
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
        --count;
    }
    return s.substr(0, i);
}

// Counts the bytes that are not continuation bytes, so "é" counts as 1.
size_t CodePoints(const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

} // namespace

// Each "%" takes an optional "index:", an optional "-", an optional width and an optional
// ".precision", then "s" or "S", while "%%" is a literal percent. Any other form, or a missing
// argument, raises EFormatError. For example "%-6.2s|" with "abcdef" gives "ab    |".
std::string FormatTagText(const std::string& format, const std::vector<std::string>& args) {
    auto fail = [&]() -> EFormatError {
        return EFormatError("Format '" + format + "' invalid or incompatible with argument");
    };
    std::string out;
    size_t next = 0;
    size_t i = 0;
    // Reports whether any digit was read; values above 10000 fail, which bounds the padding a
    // width can ask for.
    auto number = [&](size_t& value) {
        const size_t start = i;
        value = 0;
        while (i < format.size() && std::isdigit(static_cast<unsigned char>(format[i]))) {
            value = value * 10 + size_t(format[i] - '0');
            if (value > 10000) throw fail();
            ++i;
        }
        return i > start;
    };
    while (i < format.size()) {
        const char c = format[i++];
        if (c != '%') {
            out += c;
            continue;
        }
        if (i < format.size() && format[i] == '%') {
            out += '%';
            ++i;
            continue;
        }
        size_t width = 0, precision = 0, index = 0;
        bool left = false, hasPrecision = false;
        const size_t save = i;
        // The digits are an index only when a ":" follows. An index moves the running position, so
        // "%1:s %s" with a, b, c gives "b c". Otherwise i is rewound, so "%5s" reads 5 again as
        // the width.
        if (number(index) && i < format.size() && format[i] == ':') {
            next = index;
            ++i;
        } else {
            i = save;
        }
        if (i < format.size() && format[i] == '-') {
            left = true;
            ++i;
        }
        number(width);
        if (i < format.size() && format[i] == '.') {
            ++i;
            hasPrecision = number(precision);
            // A "." with no digits after it is an error, not precision 0.
            if (!hasPrecision) throw fail();
        }
        // A "%" at the end of the format also fails here.
        if (i >= format.size() || (format[i] != 's' && format[i] != 'S') || next >= args.size()) throw fail();
        ++i;
        std::string piece = hasPrecision ? TakeCodePoints(args[next], precision) : args[next];
        ++next;
        const size_t len = CodePoints(piece);
        // Width is counted in code points, so an argument like "é" gets the same padding as a
        // one-letter ASCII one.
        if (len < width) {
            const std::string pad(width - len, ' ');
            piece = left ? piece + pad : pad + piece;
        }
        out += piece;
    }
    return out;
}

// Each entry is a section, a key, the kind that decides where LoadLanguage puts the text, and the
// number of product-tag places. Order matters: loading stops at the first format error, so keys
// after it stay empty.
const std::vector<TLanguageKey>& LanguageKeys() {
    static const std::vector<TLanguageKey> keys = {
        {"App", "Title", K::Title, 1},

        {"frmMain", "N_Control", K::Caption, 0},
        {"frmMain", "N_Add", K::Caption, 0},
        {"frmMain", "N_BatchAdd", K::Caption, 0},
        {"frmMain", "N_Remove", K::Caption, 0},
        {"frmMain", "N_ClearAll", K::Caption, 0},
        {"frmMain", "N_Splitter1", K::Caption, 0},
        {"frmMain", "N_Convert", K::Caption, 0},
        {"frmMain", "N_Splitter2", K::Caption, 0},
        {"frmMain", "N_Exit", K::Caption, 0},
        {"frmMain", "N_Options", K::Caption, 0},
        {"frmMain", "N_Setting", K::Caption, 0},
        {"frmMain", "N_Tools", K::Caption, 0},
        {"frmMain", "N_ViewLog", K::Caption, 0},
        {"frmMain", "N_Help", K::Caption, 0},
        {"frmMain", "N_LocalHelp", K::Caption, 0},
        {"frmMain", "N_HomePage", K::Caption, 0},
        {"frmMain", "N_Support", K::Caption, 0},
        {"frmMain", "N_FeedBack", K::Caption, 0},
        {"frmMain", "N_Update", K::Caption, 0},
        {"frmMain", "columns0", K::Caption, 0},
        {"frmMain", "columns1", K::Caption, 0},
        {"frmMain", "columns2", K::Caption, 0},
        {"frmMain", "columns3", K::Caption, 0},
        {"frmMain", "columnSize", K::Caption, 0},
        {"frmMain", "columnFrameRate", K::Caption, 0},
        {"frmMain", "textValuesApplied", K::Text, 0},
        {"frmMain", "ButtonAdd", K::Caption, 0},
        {"frmMain", "ButtonRemove", K::Caption, 0},
        {"frmMain", "ButtonClearAll", K::Caption, 0},
        {"frmMain", "ButtonMoveUp", K::Caption, 0},
        {"frmMain", "ButtonMoveDown", K::Caption, 0},
        {"frmMain", "GroupBoxOutputFormat", K::Caption, 0},
        {"frmMain", "LabelOutputFormat", K::Caption, 0},
        {"frmMain", "ButtonSettingAdvance", K::Caption, 0},
        {"frmMain", "GroupBoxOutputFolder", K::Caption, 0},
        {"frmMain", "LabelOutputFolder", K::Caption, 0},
        {"frmMain", "ButtonSelectOuputFolder", K::Caption, 0},
        {"frmMain", "labelOutputFolderNotice", K::Caption, 1},
        {"frmMain", "strCommonButtonConverterStart", K::Field, 0},
        {"frmMain", "strCommonButtonConverterStop", K::Field, 0},
        {"frmMain", "strLanguage_MsgDontLoadAVLib", K::Field, 0},
        {"frmMain", "strLanguage_ErrorFormatVideoBirateDefault", K::Field, 0},
        {"frmMain", "strLanguage_ErrorFormatVideoFrameRateDefault", K::Field, 0},
        {"frmMain", "strLanguage_ErrorFormatVideoSizeDefault", K::Field, 0},
        {"frmMain", "strLanguage_ErrorFormatAudioBitrateDefault", K::Field, 0},
        {"frmMain", "strLanguage_ErrorFormatAudioSampleRateDefault", K::Field, 0},
        {"frmMain", "strLanguage_MsgProcessFinished", K::Field, 0},
        // Texts the window puts together or shows outside its controls.
        {"frmMain", "textStateWaiting", K::Text, 0},
        {"frmMain", "textStateConverting", K::Text, 0},
        {"frmMain", "textStateDone", K::Text, 0},
        {"frmMain", "textStateFailed", K::Text, 0},
        {"frmMain", "textStateStopped", K::Text, 0},
        {"frmMain", "textStateSkipped", K::Text, 0},
        {"frmMain", "textSummaryConverted", K::Text, 0},
        {"frmMain", "textSummaryFailed", K::Text, 0},
        {"frmMain", "textSummaryStopped", K::Text, 0},
        {"frmMain", "textSummarySkipped", K::Text, 0},
        {"frmMain", "textSummaryUnfinished", K::Text, 0},
        {"frmMain", "textSummaryMore", K::Text, 0},
        {"frmMain", "textOpenOutputFolder", K::Text, 0},
        {"frmMain", "textOpenLog", K::Text, 0},
        {"frmMain", "textTimeLeft", K::Text, 0},
        {"frmMain", "textValuesSourceSize", K::Text, 0},
        {"frmMain", "textValuesSourceRate", K::Text, 0},
        {"frmMain", "textValuesFps", K::Text, 0},
        {"frmMain", "textValuesNoVideo", K::Text, 0},
        {"frmMain", "textValuesNoSound", K::Text, 0},
        {"frmMain", "textValuesMono", K::Text, 0},
        {"frmMain", "textValuesStereo", K::Text, 0},
        {"frmMain", "textValuesChannels", K::Text, 0},
        {"frmMain", "textLeftOutOne", K::Text, 0},
        {"frmMain", "textLeftOutMany", K::Text, 0},
        {"frmMain", "textAddedAfterRun", K::Text, 0},
        {"frmMain", "textLinkRefused", K::Text, 0},
        {"frmMain", "textListEmpty", K::Text, 0},
        {"frmMain", "textEmptyListHint", K::Text, 0},
        {"frmMain", "textRowOpenFolder", K::Text, 0},
        {"frmMain", "textRowOpenOutput", K::Text, 0},
        {"frmMain", "textRowShowReason", K::Text, 0},
        {"frmMain", "textCloseQuestion", K::Text, 0},
        {"frmMain", "textAbout", K::Text, 0},
        {"frmMain", "textAboutTitle", K::Text, 0},
        {"frmMain", "textVersion", K::Text, 0},
        {"frmMain", "textCannotOpenMail", K::Text, 0},
        {"frmMain", "textCannotOpen", K::Text, 0},
        {"frmMain", "textLinkMissing", K::Text, 0},
        {"frmMain", "textOpenVideoFiles", K::Text, 0},
        {"frmMain", "filterSupported", K::Text, 0},
        {"frmMain", "filterRm", K::Text, 0},
        {"frmMain", "filterAvi", K::Text, 0},
        {"frmMain", "filterMpeg", K::Text, 0},
        {"frmMain", "filterWmv", K::Text, 0},
        {"frmMain", "filterPortable", K::Text, 0},
        {"frmMain", "filterWeb", K::Text, 0},
        {"frmMain", "filterSound", K::Text, 0},
        {"frmMain", "filterDvd", K::Text, 0},
        {"frmMain", "filterQuickTime", K::Text, 0},
        {"frmMain", "filterAll", K::Text, 0},
        {"frmMain", "textNotAFolder", K::Text, 0},
        {"frmMain", "textChooseFolder", K::Text, 0},

        {"frmSettingAdvance", "Caption", K::Caption, 0},
        {"frmSettingAdvance", "GroupBoxSettingsVideo", K::Caption, 0},
        {"frmSettingAdvance", "labelVideoBitrate", K::Caption, 0},
        {"frmSettingAdvance", "labelFrameRate", K::Caption, 0},
        {"frmSettingAdvance", "labelVideoSize", K::Caption, 0},
        {"frmSettingAdvance", "GroupBoxSettingsAudio", K::Caption, 0},
        {"frmSettingAdvance", "labelAudioBitrate", K::Caption, 0},
        {"frmSettingAdvance", "labelSampleRate", K::Caption, 0},
        {"frmSettingAdvance", "labelChannel", K::Caption, 0},
        {"frmSettingAdvance", "ButtonOK", K::Caption, 0},
        {"frmSettingAdvance", "ButtonCancel", K::Caption, 0},

        {"frmBatchAdd", "Caption", K::Caption, 0},
        {"frmBatchAdd", "labelDirectory", K::Caption, 0},
        {"frmBatchAdd", "checkBoxIsSubDirectorie", K::Caption, 0},
        {"frmBatchAdd", "labelFileNameExt", K::Caption, 0},
        {"frmBatchAdd", "labelNoticeFileNameExt", K::Caption, 0},
        {"frmBatchAdd", "buttonOK", K::Caption, 0},
        {"frmBatchAdd", "buttonCancel", K::Caption, 0},

        {"frmSetting", "Caption", K::Caption, 0},
        {"frmSetting", "CheckBoxViewDemo", K::Caption, 0},
        {"frmSetting", "CheckBoxViewHowToUseItunes", K::Caption, 0},
        {"frmSetting", "ButtonOK", K::Caption, 0},
        {"frmSetting", "ButtonCancel", K::Caption, 0},
        {"frmSetting", "labelExistingFiles", K::Caption, 0},
        {"frmSetting", "labelJobs", K::Caption, 0},
        {"frmSetting", "labelLanguage", K::Caption, 0},
        {"frmSetting", "textNewName", K::Text, 0},
        {"frmSetting", "textReplace", K::Text, 0},
        {"frmSetting", "textSkip", K::Text, 0},
        {"frmSetting", "textAutomatic", K::Text, 0},

        {"frmHelpDialog", "title", K::Caption, 0},
        {"frmHelpDialog", "labelWelcom", K::Caption, 2},
        {"frmHelpDialog", "labelIntroduction", K::Caption, 0},
        {"frmHelpDialog", "checkBoxDontDisplay", K::Caption, 0},
        {"frmHelpDialog", "ButtonYes", K::Caption, 0},
        {"frmHelpDialog", "ButtonNo", K::Caption, 0},

        // The folder chooser's texts: without them its captions could not
        // follow the interface language.
        {"frmDirectory", "Caption", K::Caption, 0},
        {"frmDirectory", "LabelDirectory", K::Caption, 0},
        {"frmDirectory", "ButtonOK", K::Caption, 0},
        {"frmDirectory", "ButtonCancel", K::Caption, 0},
    };
    return keys;
}

// Returns the first matching control of any window whose name matches. It is empty when nothing
// matches, which callers cannot tell apart from an empty translation.
std::string TLanguageTexts::Caption(const std::string& window, const std::string& control) const {
    for (const auto& [name, controls] : Captions) {
        if (!SameName(name, window)) continue;
        for (const auto& [c, text] : controls)
            if (SameName(c, control)) return text;
    }
    return {};
}

// Only "%1".."%9" are replaced, by args[0]..args[8]. For another next character, text[i+1]-'1'
// wraps to a huge value or reaches 9, so the "%" stays literal. "%1 of %2" with {"3","5"} gives "3
// of 5", while "%3" with two arguments and a final "%" stay as they are. Inserted text is not
// scanned again.
std::string FillPlaces(const std::string& text, const std::vector<std::string>& args) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const size_t n = i + 1 < text.size() ? static_cast<size_t>(text[i + 1] - '1') : args.size();
        if (text[i] == '%' && n < args.size() && n < 9) {
            out += args[n];
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Looks only among the frmMain texts; a missing or empty translation falls back to `english`.
std::string TLanguageTexts::Text(const std::string& key, const std::string& english,
                                 const std::vector<std::string>& args) const {
    const std::string text = Caption("frmMain", key);
    return FillPlaces(text.empty() ? english : text, args);
}

// Without loaded texts, the English text is used with its places filled.
std::string TextOf(const TLanguageTexts* texts, const std::string& key, const std::string& english,
                   const std::vector<std::string>& args) {
    return texts ? texts->Text(key, english, args) : FillPlaces(english, args);
}

// Tries an exact match first, then a case-insensitive scan; an unknown title gives an empty
// string.
std::string TLanguageTexts::DeviceName(const std::string& englishTitle) const {
    if (const auto found = Devices.find(englishTitle); found != Devices.end()) return found->second;
    for (const auto& [title, name] : Devices)
        if (SameName(title, englishTitle)) return name;
    return {};
}

// Each key is read with its own ReadString, so a missing language file leaves every text empty.
TLanguageTexts LoadLanguage(const std::string& languageFile, const std::string& settingsFile,
                            const std::string& productTag) {
    TLanguageTexts t;
    // The version is appended after a space even when it is empty.
    const std::string version = TIniFile(settingsFile).ReadString("app", "version", "");
    const TIniFile lang(languageFile);
    for (const TLanguageKey& k : LanguageKeys()) {
        std::string text = lang.ReadString(k.Section, k.Key, "");
        if (k.TagPlaces > 0) {
            try {
                // The product tag is given once for each place, so a format may use it up to
                // TagPlaces times.
                text = FormatTagText(text, std::vector<std::string>(size_t(k.TagPlaces), productTag));
            } catch (const EFormatError& e) {
                // Only the first error is kept; that key and all later ones stay unset, but the
                // Devices section below is still read.
                t.Error = e.what();
                break;
            }
        }
        switch (k.Kind) {
        case K::Title:
            t.ApplicationTitle = text + " " + version;
            // The title also becomes the main window's caption.
            t.Captions["frmMain"]["Caption"] = t.ApplicationTitle;
            break;
        case K::Caption:
            // The welcome prompt names its window title "title".
            t.Captions[k.Section][SameName(k.Key, "title") ? "Caption" : k.Key] = text;
            break;
        case K::Field:
            if (std::string* field = FieldOf(t, k.Key)) *field = text;
            break;
        case K::Text:
            t.Captions[k.Section][k.Key] = text;
            break;
        }
    }
    // Keys of "Devices" are English titles. When a title appears twice, ReadString gives both the
    // first one's value.
    for (const std::string& title : lang.ReadSectionKeys("Devices")) t.Devices[title] = lang.ReadString("Devices", title, "");
    return t;
}

TLanguageTexts LoadLanguage(const TfrmCommon& common) {
    return LoadLanguage(common.strCommonLanguageFile, common.GetIniConfigFileName(), common.GetProductTag());
}

} // namespace app
