/*
 * Converts a device profile to and from its one-line file form, loads and saves profile files,
 * catalogues a profile folder and condenses a profile into one display line. A line has 14 fields
 * joined by kProfileSeparator: name, Chinese name, extension, format, four video groups, the video
 * flag, four audio groups and the audio flag. Each group is default, choices and enable flag
 * joined by "|". ToLine and FromLine handle the plain line, and the file methods add the
 * small-file read and the cipher around them. LoadProfile reads every file with one scratch
 * profile, then uses SelectProfile to fill the active one.
 */
#include "app/VideoProfile.h"

#include "app/Language.h"

#include "app/Des.h"
#include "app/SmallFile.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <system_error>

namespace app {

namespace {

// This is the number of fields, 0 to 13, that ToLine writes. The trailing separator adds an empty
// fifteenth piece, which FromLine ignores.
constexpr int kFieldCount = 14;

std::string FlagText(bool v) { return v ? "1" : "0"; }

// Any text other than "0", an empty one too, counts as true.
bool FlagValue(const std::string& v) { return v != "0"; }

struct TGroup {
    std::string Default, All;
    bool Enable = true;
};

// Pieces after the third are ignored. Example: "h264|h264,mpeg4|0" gives Default "h264", All
// "h264,mpeg4" and Enable false, while "h264|x" throws, naming the field number.
TGroup ParseGroup(const std::string& piece, int field) {
    const std::vector<std::string> parts = TVideoProfile::split(piece, "|");
    if (parts.size() < 3)
        throw std::out_of_range("Damaged profile line: field " + std::to_string(field) +
                                " has fewer than 3 parts");
    return {parts[0], parts[1], FlagValue(parts[2])};
}

// Appends the field separator itself, so that ToLine only has to concatenate the groups.
std::string GroupText(const std::string& def, const std::string& all, bool enable) {
    return def + "|" + all + "|" + FlagText(enable) + kProfileSeparator;
}

// The ending is compared without regard to case: "a.PF" and "b.Pf" match, a bare ".pf" matches,
// and "pf" is too short.
bool EndsWithPf(const std::string& name) {
    if (name.size() < 3) return false;
    const std::string tail = name.substr(name.size() - 3);
    return tail[0] == '.' && std::tolower(static_cast<unsigned char>(tail[1])) == 'p' &&
           std::tolower(static_cast<unsigned char>(tail[2])) == 'f';
}

} // namespace

EProfileError::EProfileError(const std::string& fileName, const std::string& reason)
    : std::runtime_error(fileName + ": " + reason), FFileName(fileName), FReason(reason) {}

std::vector<std::string> TVideoProfile::split(const std::string& source, const std::string& delimiter) {
    std::vector<std::string> pieces;
    // An empty delimiter would be found at every position, so the whole source becomes a single
    // piece.
    if (delimiter.empty()) {
        pieces.push_back(source);
        return pieces;
    }
    std::size_t start = 0;
    for (std::size_t at; (at = source.find(delimiter, start)) != std::string::npos;
         start = at + delimiter.size())
        pieces.push_back(source.substr(start, at - start));
    // Example: split("a;;b;", ";") gives "a", "", "b" and "" as four pieces, because the text
    // after the last delimiter is always pushed.
    pieces.push_back(source.substr(start));
    return pieces;
}

std::string TVideoProfile::ToLine() const {
    const std::string sep = kProfileSeparator;
    // The order here must match the indices FromLine reads: fields 4 to 7 are the video groups, 8
    // is the video flag, 9 to 12 are the audio groups and 13 is the audio flag.
    std::string line = strProfileName + sep + strChineseProfileName + sep + strProfileExt + sep + strFormat + sep;
    line += GroupText(strVideoCodecDefault, strVideoCodecAll, bVideoCodecEnable);
    line += GroupText(strVideoBirateDefault, strVideoBirateAll, bVideoBirateEnable);
    line += GroupText(strVideoFrameRateDefault, strVideoFrameRateAll, bVideoFrameRateEnable);
    line += GroupText(strVideoSizeDefault, strVideoSizeAll, bVideoSizeEnable);
    line += FlagText(bVideoEnable) + sep;
    line += GroupText(strAudioCodecDefault, strAudioCodecAll, bAudioCodecEnable);
    line += GroupText(strAudioBitrateDefault, strAudioBitrateAll, bAudioBitrateEnable);
    line += GroupText(strAudioSampleRateDefault, strAudioSampleRateAll, bAudioSampleRateEnable);
    line += GroupText(strAudioChannelDefault, strAudioChannelAll, bAudioChannelEnable);
    line += FlagText(bAudioEnable) + sep;
    return line;
}

void TVideoProfile::FromLine(const std::string& line) {
    const std::vector<std::string> f = split(line, kProfileSeparator);
    // The message uses the piece count as the field number, which is the first missing index.
    // Example: 10 pieces give "field 10 is missing".
    if (f.size() < kFieldCount)
        throw std::out_of_range("Damaged profile line: field " + std::to_string(f.size()) + " is missing");
    // Everything is parsed before anything is stored, so a damaged line
    // leaves the profile as it was.
    const TGroup vc = ParseGroup(f[4], 4), vb = ParseGroup(f[5], 5), vr = ParseGroup(f[6], 6),
                 vs = ParseGroup(f[7], 7), ac = ParseGroup(f[9], 9), ab = ParseGroup(f[10], 10),
                 ar = ParseGroup(f[11], 11), ah = ParseGroup(f[12], 12);
    strProfileName = f[0];
    strChineseProfileName = f[1];
    strProfileExt = f[2];
    strFormat = f[3];
    strVideoCodecDefault = vc.Default, strVideoCodecAll = vc.All, bVideoCodecEnable = vc.Enable;
    strVideoBirateDefault = vb.Default, strVideoBirateAll = vb.All, bVideoBirateEnable = vb.Enable;
    strVideoFrameRateDefault = vr.Default, strVideoFrameRateAll = vr.All, bVideoFrameRateEnable = vr.Enable;
    strVideoSizeDefault = vs.Default, strVideoSizeAll = vs.All, bVideoSizeEnable = vs.Enable;
    // Fields 8 and 13 are bare flags rather than groups, so they bypass ParseGroup and any text
    // except "0" reads as on.
    bVideoEnable = FlagValue(f[8]);
    strAudioCodecDefault = ac.Default, strAudioCodecAll = ac.All, bAudioCodecEnable = ac.Enable;
    strAudioBitrateDefault = ab.Default, strAudioBitrateAll = ab.All, bAudioBitrateEnable = ab.Enable;
    strAudioSampleRateDefault = ar.Default, strAudioSampleRateAll = ar.All, bAudioSampleRateEnable = ar.Enable;
    strAudioChannelDefault = ah.Default, strAudioChannelAll = ah.All, bAudioChannelEnable = ah.Enable;
    bAudioEnable = FlagValue(f[13]);
}

void TVideoProfile::LoadProfileFromFile(const std::string& fileName) {
    // A profile is one line of a few hundred bytes; a name that leads to a
    // device or a pipe must not read without end or block.
    constexpr std::size_t kProfileLimit = 1024 * 1024;
    std::string bytes, reason;
    switch (ReadSmallFile(fileName, kProfileLimit, bytes, reason)) {
    case TSmallFileRead::Read: break;
    case TSmallFileRead::Missing: throw EProfileError(fileName, "cannot open the file");
    case TSmallFileRead::Refused: throw EProfileError(fileName, "cannot read the file: " + reason);
    }
    // Only the first line is used. With no newline, find returns npos and substr keeps the whole
    // content.
    std::string line = bytes.substr(0, bytes.find('\n'));
    // Tolerate a text editor's byte-order mark and CR-LF line end.
    if (line.starts_with("\xEF\xBB\xBF")) line.erase(0, 3);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    try {
        // A line containing the separator is taken as plain text; any other line goes through
        // DecipherText. Cipher and parse failures are rethrown as EProfileError carrying the file
        // name. Because FromLine stores nothing until parsing succeeds, the profile stays
        // unchanged on failure.
        FromLine(line.find(kProfileSeparator) != std::string::npos ? line : DecipherText(line));
    } catch (const ECipherError& e) {
        throw EProfileError(fileName, e.what());
    } catch (const std::out_of_range& e) {
        throw EProfileError(fileName, e.what());
    }
}

void TVideoProfile::SaveProfileToFile(const std::string& fileName) const {
    const std::string sep = kProfileSeparator;
    // The four plain fields may contain "|", since they are never split into groups; only the
    // separator is forbidden in them.
    const std::string* plain[] = {&strProfileName, &strChineseProfileName, &strProfileExt, &strFormat};
    for (const std::string* v : plain)
        if (v->find(sep) != std::string::npos)
            throw EProfileError(fileName, "the value \"" + *v + "\" contains " + sep);
    const std::string* grouped[] = {
        &strVideoCodecDefault,   &strVideoCodecAll,      &strVideoBirateDefault,     &strVideoBirateAll,
        &strVideoFrameRateDefault, &strVideoFrameRateAll, &strVideoSizeDefault,     &strVideoSizeAll,
        &strAudioCodecDefault,   &strAudioCodecAll,      &strAudioBitrateDefault,    &strAudioBitrateAll,
        &strAudioSampleRateDefault, &strAudioSampleRateAll, &strAudioChannelDefault, &strAudioChannelAll};
    for (const std::string* v : grouped)
        if (v->find(sep) != std::string::npos || v->find('|') != std::string::npos)
            throw EProfileError(fileName, "the value \"" + *v + "\" contains " + sep + " or |");

    // The line is built and enciphered before the file is opened, so the truncation only happens
    // once the text is ready.
    const std::string text = EncipherText(ToLine()) + "\n";
    std::ofstream out(fileName, std::ios::binary | std::ios::trunc);
    if (!out) throw EProfileError(fileName, "cannot create the file");
    out << text;
    // Closing flushes the stream. A write failure that appears only at the flush shows up in the
    // stream state checked on the next line.
    out.close();
    if (!out) throw EProfileError(fileName, "cannot write the file");
}

void TVideoProfile::ClearAll() {
    for (std::string* s : {&strProfileName, &strChineseProfileName, &strProfileExt, &strFormat,
                           &strVideoCodecDefault, &strVideoCodecAll, &strVideoBirateDefault,
                           &strVideoBirateAll, &strVideoFrameRateDefault, &strVideoFrameRateAll,
                           &strVideoSizeDefault, &strVideoSizeAll, &strAudioCodecDefault,
                           &strAudioCodecAll, &strAudioBitrateDefault, &strAudioBitrateAll,
                           &strAudioSampleRateDefault, &strAudioSampleRateAll, &strAudioChannelDefault,
                           &strAudioChannelAll})
        s->clear();
    // These are the same values the constructor sets, so a cleared profile compares equal to a new
    // one through operator==.
    for (bool* b : {&bVideoCodecEnable, &bVideoBirateEnable, &bVideoFrameRateEnable, &bVideoSizeEnable,
                    &bVideoEnable, &bAudioCodecEnable, &bAudioBitrateEnable, &bAudioSampleRateEnable,
                    &bAudioChannelEnable, &bAudioEnable})
        *b = true;
}

std::vector<std::string> TProfileCatalogue::DeviceNames(bool chinese) const {
    std::vector<std::string> names;
    names.reserve(arrayCommonProfiles.size());
    for (const TProfile& p : arrayCommonProfiles)
        names.push_back(chinese && !p.strPfTitle_gb.empty() ? p.strPfTitle_gb : p.strPfTitle_en);
    return names;
}

std::vector<std::string> FindProfileFiles(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    std::vector<std::string> files;
    std::error_code ec;
    // The error_code overload turns an unreadable or missing folder into an empty list instead of
    // an exception.
    fs::directory_iterator it(folder, ec);
    if (ec) return files;
    for (const fs::directory_entry& entry : it) {
        const std::string name = entry.path().filename().string();
        if (!EndsWithPf(name)) continue;
        std::error_code dirEc;
        // is_directory follows links, so a folder named *.pf, or a link to one, is skipped. A
        // failed check returns false, so that entry is kept and left for the load to refuse.
        if (entry.is_directory(dirEc)) continue;
        files.push_back(entry.path().string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

TProfileCatalogue LoadProfile(const std::filesystem::path& folder, TVideoProfile& active) {
    TProfileCatalogue catalogue;
    const std::vector<std::string> files = FindProfileFiles(folder);
    // An empty list is reported once, and the message distinguishes a folder with no profiles from
    // one that cannot be read.
    if (files.empty()) {
        std::error_code ec;
        catalogue.Errors.push_back(std::filesystem::is_directory(folder, ec)
                                       ? "No profile (*.pf) in " + folder.string()
                                       : "The profile folder " + folder.string() + " cannot be read");
    }
    // A single scratch profile reads every file. It is cleared after each good read; a failed read
    // leaves it unchanged. The catalogue only keeps the names of a file that loaded.
    TVideoProfile reader;
    for (const std::string& file : files) {
        try {
            reader.LoadProfileFromFile(file);
        } catch (const EProfileError& e) {
            catalogue.Errors.push_back(e.what());
            continue;
        }
        catalogue.arrayCommonProfiles.push_back(
            {file, reader.GetChineseProfileName(), reader.GetProfileName()});
        reader.ClearAll();
    }
    // active is cleared first, so when no file loads it ends in the cleared state and ActiveIndex
    // stays -1.
    active.ClearAll();
    // The last entry is the active one; should its file have gone in the
    // meantime, the one before it is taken.
    for (int i = static_cast<int>(catalogue.arrayCommonProfiles.size()) - 1; i >= 0; --i) {
        try {
            SelectProfile(catalogue, i, active);
            break;
        } catch (const EProfileError& e) {
            catalogue.Errors.push_back(e.what());
        }
    }
    return catalogue;
}

void SelectProfile(TProfileCatalogue& catalogue, int index, TVideoProfile& active) {
    // The index is checked before any loading. ActiveIndex is set only after the load succeeds,
    // and a failed load leaves active unchanged.
    if (index < 0 || index >= static_cast<int>(catalogue.arrayCommonProfiles.size()))
        throw std::out_of_range("No profile entry " + std::to_string(index));
    active.LoadProfileFromFile(catalogue.arrayCommonProfiles[static_cast<std::size_t>(index)].strFileName);
    catalogue.ActiveIndex = index;
}

namespace {

// Codecs by the names people know them by; others as the libraries call them.
std::string CodecTitle(const std::string& name) {
    static const std::map<std::string, std::string> titles = {
        {"libx264", "H.264"}, {"h264", "H.264"},  {"libx265", "HEVC"},      {"hevc", "HEVC"},
        {"mpeg4", "MPEG-4"},  {"h263", "H.263"},  {"libvpx-vp9", "VP9"},    {"libvpx", "VP8"},
        {"aac", "AAC"},       {"libmp3lame", "MP3"}, {"libopus", "Opus"},   {"libvorbis", "Vorbis"},
        {"mp2", "MP2"},       {"ac3", "AC-3"},    {"flac", "FLAC"}};
    const auto found = titles.find(name);
    // Names missing from the map, including an empty codec, are shown unchanged.
    return found == titles.end() ? name : found->second;
}

// The value is taken by copy so it can be lowered in place. "", "-1" and "auto", in any letter
// case, all mean the source's own value.
bool IsSourceValue(std::string v) {
    std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
    return v.empty() || v == "-1" || v == "auto";
}

} // namespace

std::string ProfileSummary(const TVideoProfile& p, const TLanguageTexts* texts) {
    const std::string dot = " \u00b7 ";
    std::string video = TextOf(texts, "textValuesNoVideo", "no video");
    if (p.GetVideoEnable()) {
        // Example: size "1280x720", rate "30", codec "libx264" and bitrate "2500k" give "1280x720
        // · 30 fps · H.264 2500k".
        video = (IsSourceValue(p.GetVideoSizeDefault()) ? TextOf(texts, "textValuesSourceSize", "source size")
                                                        : p.GetVideoSizeDefault()) +
                dot +
                (IsSourceValue(p.GetVideoFrameRateDefault())
                     ? TextOf(texts, "textValuesSourceRate", "source frame rate")
                     : TextOf(texts, "textValuesFps", "%1 fps", {p.GetVideoFrameRateDefault()})) +
                dot + CodecTitle(p.GetVideoCodecDefault()) + " " + p.GetVideoBirateDefault();
    }
    std::string audio = TextOf(texts, "textValuesNoSound", "no sound");
    if (p.GetAudioEnable()) {
        // The rate is read as whole Hz and shown in kHz without trailing zeros. 44100 gives "44"
        // and "100", which trims to "1", so "44.1"; 22050 gives "22.05"; 48000 gives "48". Text
        // that is not a number parses to 0 and shows "0".
        const long rate = std::strtol(p.GetAudioSampleRateDefault().c_str(), nullptr, 10);
        std::string kHz = std::to_string(rate / 1000);
        if (rate % 1000) {
            char fraction[8];
            std::snprintf(fraction, sizeof fraction, "%03ld", rate % 1000);
            std::string f = fraction;
            while (!f.empty() && f.back() == '0') f.pop_back();
            kHz += "." + f;
        }
        // "1" and "2" have their own words; any other value, an empty one included, goes into the
        // "%1 channels" pattern.
        const std::string& channels = p.GetAudioChannelDefault();
        audio = CodecTitle(p.GetAudioCodecDefault()) + " " + p.GetAudioBitrateDefault() + " " + kHz + " kHz " +
                (channels == "1"   ? TextOf(texts, "textValuesMono", "mono")
                 : channels == "2" ? TextOf(texts, "textValuesStereo", "stereo")
                                   : TextOf(texts, "textValuesChannels", "%1 channels", {channels}));
    }
    // The result is the video part and the audio part joined by the same middle dot used within
    // the video part.
    return video + dot + audio;
}

} // namespace app
