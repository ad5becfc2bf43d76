// The options whose values carry structure: stream, metadata and chapter
// maps, time scales, quantizer matrices, two-pass and statistics files,
// stream ids and bitstream filter chains. Each checks its value and says
// what is wrong with it.
#include "engine/Engine.h"

#include "avbind/FFLoad.h"
#include "avbind/Text.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <new>

namespace engine {

using namespace avbind;

namespace {

// strtol-style reading of one number of an option's text; a number too
// large for an index is refused rather than cut to another number.
int ReadInt(const char*& p, const std::string& arg, const char* option) {
    char* end = nullptr;
    // errno is cleared first because strtol only sets it on failure. Base 0 reads decimal, a 0x
    // prefix as hex and a leading 0 as octal. With no digits at all, end stays at p, so 0 is
    // returned and p does not move.
    errno = 0;
    const long v = std::strtol(p, &end, 0);
    if (errno == ERANGE || v < INT_MIN || v > INT_MAX)
        RaiseFF("Invalid value \"%s\" for option \"%s\": a number is out of range", arg.c_str(), option);
    p = end;
    return static_cast<int>(v);
}
// Steps over exactly one character, whatever it is, so ':' or ',' or any other single character
// can separate two numbers. At the terminating null it stays put.
void SkipSeparator(const char*& p) {
    if (*p) ++p;
}

// The grow check of the engine's arrays: a count that no allocation can hold
// is refused before anything is allocated.
template <class T>
void CheckGrowLimit(std::size_t wanted) {
    // The limit itself is refused as well: for double, INT_MAX / 8 is 268435455, so 268435454
    // elements pass and 268435455 do not.
    if (wanted >= static_cast<std::size_t>(INT_MAX) / sizeof(T)) throw std::runtime_error("Array too big.");
}

template <class T>
void GrowTo(std::vector<T>& array, std::size_t wanted) {
    // The limit is checked even when no growth is needed. The array never shrinks, and new
    // elements are value-initialized, so skipped indices read as zero.
    CheckGrowLimit<T>(wanted);
    if (array.size() >= wanted) return;
    try {
        array.resize(wanted);
    } catch (const std::bad_alloc&) {
        throw std::runtime_error("Could not alloc buffer.");
    }
}

} // namespace

// Reads "file:stream[:syncfile:syncstream]". "0:1:2:3" gives file 0 and stream 1, synced to file 2
// stream 3, while "0:1" syncs the stream to itself.
void TCustomFFmpeg::AddStreamMap(const std::string& arg) {
    const char* p = arg.c_str();
    TAVStreamMap m;
    m.file_index = ReadInt(p, arg, "map");
    SkipSeparator(p);
    m.stream_index = ReadInt(p, arg, "map");
    // Anything left after the stream index means a sync pair follows; the character here is the
    // separator that SkipSeparator drops.
    if (*p) {
        SkipSeparator(p);
        m.sync_file_index = ReadInt(p, arg, "map");
        SkipSeparator(p);
        m.sync_stream_index = ReadInt(p, arg, "map");
    } else {
        m.sync_file_index = m.file_index;
        m.sync_stream_index = m.stream_index;
    }
    // Appends by growing one slot and then writing the new last element.
    GrowTo(FTaskOpts.stream_maps, FTaskOpts.stream_maps.size() + 1);
    FTaskOpts.stream_maps.back() = m;
}

void TCustomFFmpeg::AddMetadataMap(const std::string& arg) {
    const char* p = arg.c_str();
    // Each side is "file[,type[index]]" and, with no comma, means the global metadata with index
    // 0. Type 'g' takes no index, while 's', 'c' and 'p' read one right after the letter. For
    // example, "1,s0:0" maps stream 0 of file 1 to the global metadata of file 0.
    auto side = [&](TAVMetaDataMap& m) {
        m.file_idx = ReadInt(p, arg, "map_metadata");
        m.type_ = 'g';
        m.index = 0;
        if (*p != ',') return;
        ++p;
        m.type_ = *p;
        switch (*p) {
        case 'g':
            ++p;  // no index follows
            break;
        case 's':
        case 'c':
        case 'p':
            ++p;
            m.index = ReadInt(p, arg, "map_metadata");
            break;
        default:
            RaiseFF("Invalid metadata type %s.", std::string(1, *p).c_str());
        }
    };
    TAVMetaDataMapPair pair;
    side(pair[0]);
    SkipSeparator(p);
    side(pair[1]);
    // An explicit mapping of a kind, on either side, turns off the automatic copy of that kind.
    // 'p' maps touch none of the three flags.
    for (const TAVMetaDataMap& m : pair) {
        if (m.type_ == 'g') FTaskOpts.metadata_global_autocopy = 0;
        if (m.type_ == 's') FTaskOpts.metadata_streams_autocopy = 0;
        if (m.type_ == 'c') FTaskOpts.metadata_chapters_autocopy = 0;
    }
    GrowTo(FTaskOpts.meta_data_maps, FTaskOpts.meta_data_maps.size() + 1);
    FTaskOpts.meta_data_maps.back() = pair;
}

void TCustomFFmpeg::AddChapterMap(const std::string& arg) {
    const char* p = arg.c_str();
    TAVChapterMap m;
    // The first number is the output file, the second the input file whose chapters it takes.
    m.out_file = ReadInt(p, arg, "map_chapters");
    SkipSeparator(p);
    m.in_file = ReadInt(p, arg, "map_chapters");
    GrowTo(FTaskOpts.chapter_maps, FTaskOpts.chapter_maps.size() + 1);
    FTaskOpts.chapter_maps.back() = m;
}

void TCustomFFmpeg::SetInputTsScale(const std::string& arg) {
    const char* p = arg.c_str();
    // A negative index becomes a huge unsigned value here, so the MAX_STREAMS check below refuses
    // it as well.
    const unsigned stream = static_cast<unsigned>(ReadInt(p, arg, "itsscale"));
    SkipSeparator(p);
    // Text that is no number gives a scale of 0. "1:0.5" sets scales[1] to 0.5, and if the array
    // was empty, scales[0] becomes 0.
    const double scale = std::strtod(p, nullptr);
    if (stream >= static_cast<unsigned>(MAX_STREAMS)) RaiseFF("stream index over MAX_STREAMS(%d)", MAX_STREAMS);
    // The scale belongs to the options of the next input file, so it is refused once no further
    // input file fits.
    if (Fnb_input_files >= FMaxFiles) RaiseFF("Too many input files.");
    std::vector<double>& scales = FFileOpts.ts_scale;
    GrowTo(scales, stream + 1);
    scales[stream] = scale;
}

void TCustomFFmpeg::ParseMetadata(const std::string& arg) {
    // Splits at the first '=', so "title=a=b" gives key "title" and value "a=b". An empty value is
    // allowed, an empty key is not.
    const std::size_t eq = arg.find('=');
    if (eq == std::string::npos) RaiseFF("Missing =");
    if (eq == 0) RaiseFF("wrong parameter of metadata");
    AddMetadata(arg.substr(0, eq), arg.substr(eq + 1));
}

void TCustomFFmpeg::SetQScale(const std::string& arg) {
    const double q = StrToFloat(arg);
    // Zero is refused, so a set qscale is always positive; the video stream setup reads 0 as not
    // set.
    if (q <= 0 || q > 255) RaiseFF("qscale must be > 0.0 and <= 255");
    FFileOpts.video_qscale = static_cast<float>(q);
}

void TCustomFFmpeg::SetPass(const std::string& arg) {
    const int pass = StrToInt(arg);
    if (pass != 1 && pass != 2) RaiseFF("pass number can be only 1 or 2");
    FTaskOpts.do_pass = pass;
}

void TCustomFFmpeg::SetPassLogFile(const std::string& name, const std::string& arg) {
    // The prefix is kept for the engine and also handed on unchanged as a library option of the
    // same name.
    FTaskOpts.pass_logfilename_prefix = arg;
    SetLibOption(name, arg);
}

void TCustomFFmpeg::SetVStats(bool on) {
    // Cleared first, so turning the option off leaves no file name behind.
    FTaskOpts.vstats_filename.clear();
    if (!on) return;
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char clock[16];
    // Local time as six digits: 14:05:09 gives "140509" and the name "vstats_140509.log". The 16
    // bytes hold the digits and the null.
    std::strftime(clock, sizeof clock, "%H%M%S", &local);
    // The current folder, as a command line expects; the program's own folder is read-only once installed.
    FTaskOpts.vstats_filename = Format("vstats_%s.log", clock);
}

namespace {

// Reads 64 comma-separated coefficients into a zeroed matrix. A coefficient
// outside 1...255 is refused: the encoders divide by it, and store it in 8 bits.
void ParseMatrix(std::uint16_t* matrix, const char* option, const std::string& text) {
    const char* p = text.c_str();
    for (int i = 0;; ++i) {
        // strtol skips leading blanks and stops at the first non-digit, so anything between a
        // number and the next comma is ignored. Text with no number reads as 0 and fails the range
        // check.
        const long value = std::strtol(p, nullptr, 10);
        if (value < 1 || value > 255)
            RaiseFF("Invalid coefficient in matrix \"%s\" of option \"%s\" at coeff %d: must be 1 to 255",
                    text.c_str(), option, i);
        matrix[i] = static_cast<std::uint16_t>(value);
        // After the 64th coefficient the rest of the text is not read. Fewer than 64 values end in
        // the syntax error, naming the index of the last value read.
        if (i == 63) break;
        p = std::strchr(p, ',');
        if (!p) RaiseFF("Syntax error in matrix \"%s\" at coeff %d", text.c_str(), i);
        ++p;
    }
}

void SetMatrix(std::unique_ptr<std::uint16_t, TAVFreeDeleter>& matrix, const char* option, const std::string& text) {
    constexpr std::size_t bytes = 64 * sizeof(std::uint16_t);
    // A matrix already set is zeroed and reused; otherwise 128 zeroed bytes are allocated.
    if (!matrix) {
        matrix.reset(static_cast<std::uint16_t*>(avutil.av_mallocz(bytes)));
        if (!matrix) throw std::runtime_error("Could not alloc buffer.");
    } else {
        std::memset(matrix.get(), 0, bytes);
    }
    try {
        ParseMatrix(matrix.get(), option, text);
    } catch (...) {
        // A refused matrix is not half applied.
        matrix.reset();
        throw;
    }
}

} // namespace

void TCustomFFmpeg::SetIntraMatrix(const std::string& arg) { SetMatrix(FFileOpts.intra_matrix, "intra_matrix", arg); }

void TCustomFFmpeg::SetInterMatrix(const std::string& arg) { SetMatrix(FFileOpts.inter_matrix, "inter_matrix", arg); }

void TCustomFFmpeg::SetTopFieldFirst(const std::string& arg) {
    FFileOpts.top_field_first = StrToInt(arg);
    // The value is kept for the engine and also passed to the library as the integer option "top".
    SetLibOptionInt("top", FFileOpts.top_field_first);
}

void TCustomFFmpeg::SetStreamId(const std::string& name, const std::string& arg) {
    const std::size_t colon = arg.find(':');
    int index = 0, value = 0;
    // "2:257" grows streamid_map to three entries, sets entry 2 to 257 and leaves entries 0 and 1
    // at zero. The value may be negative; the index may not.
    if (colon == std::string::npos || !TryStrToInt(arg.substr(0, colon), index) ||
        !TryStrToInt(arg.substr(colon + 1), value) || index < 0)
        RaiseFF("Invalid value \"%s\" for option \"%s\", required syntax is \"index:value\"", arg.c_str(),
                name.c_str());
    CheckGrowLimit<int>(static_cast<std::size_t>(index) + 1);
    // No output has more streams: a larger index would only allocate (up to
    // gigabytes) for nothing.
    if (index >= MAX_STREAMS) RaiseFF("stream index over MAX_STREAMS(%d)", MAX_STREAMS);
    GrowTo(FTaskOpts.streamid_map, static_cast<std::size_t>(index) + 1);
    FTaskOpts.streamid_map[static_cast<std::size_t>(index)] = value;
}

void TCustomFFmpeg::AddBitstreamFilter(const std::string& name, const std::string& arg) {
    // An empty value, or one with no name before '=', adds nothing and raises nothing.
    if (arg.empty() || arg[0] == '=') return;
    // Only the name before '=' is used; text after it is not read here.
    const std::string filterName = arg.substr(0, arg.find('='));
    const AVBitStreamFilter* filter = avcodec.av_bsf_get_by_name(filterName.c_str());
    AVBSFContext* ctx = nullptr;
    if (!filter || avcodec.av_bsf_alloc(filter, &ctx) < 0)
        RaiseFF("Unknown bitstream filter %s", Trimmed(arg).c_str());
    // The option's first letter picks the chain: 'v' is video, 'a' is audio and anything else is
    // subtitle. The context waits there until the next stream of that type takes the whole chain.
    std::vector<TAVBSFContextPtr>& chain = name[0] == 'v'   ? Fvideo_bitstream_filters
                                           : name[0] == 'a' ? Faudio_bitstream_filters
                                                            : Fsubtitle_bitstream_filters;
    chain.emplace_back(ctx);
}

} // namespace engine
