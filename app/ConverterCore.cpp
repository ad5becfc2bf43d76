/*
 * Ties the device profiles, the settings file, the media libraries and a conversion run together
 * for the main window. TConverterCore owns an encoder, a probe and a TConversionRun, and the run's
 * list probe reads each added file through that probe under the same protocol and container limits
 * a conversion uses. Values the user applied to a device are checked, kept per catalogue index and
 * stored under the "applied" section keyed by the English title as one "|"-joined line, then
 * restored when profiles load or a device is selected. The existing-file policy and the number of
 * jobs live in the "setting" section.
 */
#include "app/ConverterCore.h"

#include "app/IniFile.h"
#include "avbind/FFLoad.h"
#include "avbind/FFLog.h"
#include "avhelpers/InProgramFilters.h"

#include <filesystem>
#include <fstream>
#include <strings.h>

namespace app {

// The braces fill TProfileValues in its declaration order (Ext, the four video values, the four
// audio values, then the video and audio switches), so the getters must stay in that order.
TProfileValues ProfileValues(const TVideoProfile& p) {
    return {p.GetProfileExt(),          p.GetVideoCodecDefault(), p.GetVideoBirateDefault(),
            p.GetVideoFrameRateDefault(), p.GetVideoSizeDefault(),  p.GetAudioCodecDefault(),
            p.GetAudioBitrateDefault(),   p.GetAudioSampleRateDefault(), p.GetAudioChannelDefault(),
            p.GetVideoEnable(),           p.GetAudioEnable()};
}

TConverterCore::TConverterCore(TfrmCommon& common) : FCommon(common) {
    FRun = std::make_unique<TConversionRun>(
        FEncoder,
        [this](const std::string& path) {
            TListedSource source;
            // Without the libraries nothing can be read: the row is listed unknown.
            if (!FProbe.AVLibLoaded()) return source;
            // The probe reads a file under the same limits as its conversion.
            FProbe.ProtocolWhitelist = AllowedProtocols;
            FProbe.FormatWhitelist = AllowedContainers(path);
            if (!FProbe.LoadFile(path)) return source;
            source.Length = FProbe.FileStreamInfo().Duration;
            const TSourceInfo pictures = SourceInfo(FProbe.FileHandle());
            // The video's own stream, not a cover picture beside it.
            if (pictures.Width > 0) {
                // A 1920x1080 stream with Rotation 90 is listed as 1080x1920, as a player shows
                // it.
                const bool turned = pictures.Rotation == 90 || pictures.Rotation == 270;
                source.Width = turned ? pictures.Height : pictures.Width;
                source.Height = turned ? pictures.Width : pictures.Height;
                source.FrameRate = pictures.FrameRate;
            }
            FProbe.CloseFile();
            return source;
        });
    FRun->LogFileName = FCommon.GetLogFileName();
    FRun->ExistingFiles = StoredExistingFiles();
}

TConverterCore::~TConverterCore() {
    // The run goes first: stopping it can still deliver notices and log lines that call Log, so
    // the library log handler is removed only after that.
    FRun.reset();
    if (FLogRouted) avbind::FFLogger().SetOnLog(nullptr);
}

void TConverterCore::StartLog() {
    // Opening with trunc empties the log at the start of a session; the unnamed stream closes
    // again at the end of the statement.
    std::ofstream(FRun->LogFileName, std::ios::trunc);
    // Settings that cannot be read give the defaults; the log says why.
    if (const std::string why = TIniFile(FCommon.GetIniConfigFileName()).Unreadable(); !why.empty())
        Log(why + "; the default settings are used");
}

namespace {

// The six values in one setting: "videoBitrate|frameRate|size|audioBitrate|sampleRate|channels".
std::string JoinValues(const TAdvancedTexts& t) {
    // For example "2000k|25|1280x720|128k|44100|2".
    return t.VideoBitrate + "|" + t.FrameRate + "|" + t.VideoSize + "|" + t.AudioBitrate + "|" + t.SampleRate + "|" +
           t.Channel;
}

// "2000k||1280x720|128k|44100|2" splits into five parts and is rejected as a whole.
bool SplitValues(const std::string& text, TAdvancedTexts& t) {
    // Every value is checked non-empty, so dropping empty pieces loses nothing.
    const std::vector<std::string> parts = TfrmCommon::split(text, "|");
    if (parts.size() != 6) return false;
    t = {parts[0], parts[1], parts[2], parts[3], parts[4], parts[5]};
    return true;
}

} // namespace

// A device's stored line counts only when it splits into six values and ApplyAdvancedSettings
// passes it on a scratch profile; the values kept are those read back from that profile.
std::map<int, TAdvancedTexts> StoredAppliedValues(const TfrmCommon& common, const TProfileCatalogue& catalogue) {
    std::map<int, TAdvancedTexts> applied;
    const TIniFile settings(common.GetIniConfigFileName());
    for (std::size_t i = 0; i < catalogue.arrayCommonProfiles.size(); ++i) {
        TAdvancedTexts texts;
        // Stored values pass the same checks before they count.
        if (SplitValues(settings.ReadString("applied", catalogue.arrayCommonProfiles[i].strPfTitle_en, ""), texts)) {
            TVideoProfile scratch;
            if (ApplyAdvancedSettings(scratch, texts, {}).Passed)
                applied[static_cast<int>(i)] = AdvancedValues(scratch);
        }
    }
    return applied;
}

// An exact case-insensitive title match wins alone; otherwise every title that starts with the
// name is returned. With titles "Phone" and "Phone large", "phone" gives only the first and "ph"
// gives both; an empty name gives none unless a title is empty.
std::vector<int> DevicesNamed(const TProfileCatalogue& catalogue, const std::string& name) {
    const auto& entries = catalogue.arrayCommonProfiles;
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (strcasecmp(entries[i].strPfTitle_en.c_str(), name.c_str()) == 0) return {static_cast<int>(i)};
    std::vector<int> found;
    for (std::size_t i = 0; i < entries.size() && !name.empty(); ++i)
        if (strncasecmp(entries[i].strPfTitle_en.c_str(), name.c_str(), name.size()) == 0)
            found.push_back(static_cast<int>(i));
    return found;
}

void TConverterCore::LoadProfiles(bool restoreApplied) {
    // Cleared first, so a reload without restoring keeps no values of the earlier catalogue.
    FApplied.clear();
    FCatalogue = LoadProfile(FCommon.GetAppPath() + "profile", FProfile);
    for (const std::string& error : FCatalogue.Errors) Log(error);
    if (!restoreApplied) return;
    FApplied = StoredAppliedValues(FCommon, FCatalogue);
    // Only the active device's values are written now; another device gets its values when
    // SelectDevice picks it.
    if (const auto applied = FApplied.find(FCatalogue.ActiveIndex); applied != FApplied.end())
        WriteAdvancedValues(FProfile, applied->second);
}

bool TConverterCore::LoadLibraries() {
    const std::string folder = FCommon.GetAppPath() + "lib";
    // Library lines go straight to the file from whichever thread writes
    // them: no worker waits for the main thread to log.
    avbind::FFLogger().SetTriggerEventInMainThread(false);
    avbind::FFLogger().SetOnLog(
        [this](const void*, std::uint32_t, avbind::TLogLevel, const std::string& msg) { Log(msg); });
    // Marks the handler for removal in the destructor.
    FLogRouted = true;
    // On failure the message stays in FLoadError and the probe is not loaded, so the list shows
    // every added file as unknown.
    if (!FEncoder.AVLibLoaded() && !FEncoder.LoadAVLib(folder)) {
        FLoadError = FEncoder.LastErrMsg();
        Log(FLoadError);
        return false;
    }
    avhelpers::RegisterNativeFilters();
    // The probe's own load result is not checked; without it, rows are listed with unknown length
    // and size.
    if (!FProbe.AVLibLoaded()) FProbe.LoadAVLib(folder);
    FLoadError.clear();
    return true;
}

void TConverterCore::SelectDevice(int index) {
    SelectProfile(FCatalogue, index, FProfile);
    if (const auto applied = FApplied.find(index); applied != FApplied.end())
        WriteAdvancedValues(FProfile, applied->second);
}

void TConverterCore::SelectDevice(const std::string& name) {
    std::vector<int> found = DevicesNamed(FCatalogue, name);
    const auto& entries = FCatalogue.arrayCommonProfiles;
    // Exact only when the single match is the whole title: a lone prefix match still lets an
    // existing file of that name win.
    const bool exact = found.size() == 1 && strcasecmp(entries[static_cast<std::size_t>(found[0])].strPfTitle_en.c_str(),
                                                       name.c_str()) == 0;
    // A file of that name wins over titles that merely start with it.
    std::error_code ec;
    if (!exact && std::filesystem::exists(name, ec)) {
        FProfile.LoadProfileFromFile(name);
        // Index -1 marks a profile read from a file; ApplyAdvanced then stores no applied values.
        FCatalogue.ActiveIndex = -1;
        return;
    }
    if (found.size() == 1) {
        SelectDevice(found[0]);
        return;
    }
    std::string text = found.empty() ? "no profile is called so, none starts so and there is no such file. The "
                                       "profiles are:"
                                     : "several profiles start so:";
    // When nothing matched, the message lists every title instead.
    if (found.empty())
        for (std::size_t i = 0; i < entries.size(); ++i) found.push_back(static_cast<int>(i));
    for (int i : found) text += "\n  " + entries[static_cast<std::size_t>(i)].strPfTitle_en;
    throw std::runtime_error(text);
}

TAdvancedCheck TConverterCore::ApplyAdvanced(const TAdvancedTexts& texts, const TAdvancedMessages& messages) {
    const TAdvancedCheck check = ApplyAdvancedSettings(FProfile, texts, messages);
    // Nothing is kept for a check that fails or for a profile loaded from a file.
    if (!check.Passed || FCatalogue.ActiveIndex < 0) return check;
    FApplied[FCatalogue.ActiveIndex] = AdvancedValues(FProfile);
    // A failed write is only logged; the values stay applied in memory for this session.
    try {
        TIniFile(FCommon.GetIniConfigFileName())
            .WriteString("applied",
                         FCatalogue.arrayCommonProfiles[static_cast<std::size_t>(FCatalogue.ActiveIndex)].strPfTitle_en,
                         JoinValues(FApplied[FCatalogue.ActiveIndex]));
    } catch (const std::exception& e) {
        Log(e.what());
    }
    return check;
}

TExistingFiles TConverterCore::StoredExistingFiles() const {
    return ExistingFilesFromName(TIniFile(FCommon.GetIniConfigFileName()).ReadString("setting", "existing", ""));
}

void TConverterCore::StoreExistingFiles(TExistingFiles policy) {
    TIniFile(FCommon.GetIniConfigFileName()).WriteString("setting", "existing", ExistingFilesName(policy));
    FRun->ExistingFiles = policy;
}

} // namespace app

namespace app {

int TConverterCore::StoredJobs() const {
    const int jobs = TIniFile(FCommon.GetIniConfigFileName()).ReadInteger("setting", "jobs", 0);
    // Anything outside 1 to 64, or an unreadable value, reads as 0, which Start takes as
    // AutomaticJobs.
    return jobs >= 1 && jobs <= 64 ? jobs : 0;
}

void TConverterCore::StoreJobs(int jobs) {
    // Out-of-range counts are stored as 0 (automatic), matching what StoredJobs accepts.
    TIniFile(FCommon.GetIniConfigFileName()).WriteInteger("setting", "jobs", jobs >= 1 && jobs <= 64 ? jobs : 0);
}

} // namespace app
