#include "merovin/MVWaveFile.h"

#include <sndfile.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "merovin/internal/MVStreamThread.h"
#include "vantor/VNComponents.h"
#include "vantor/VNOperations.h"
#include "vantor/internal/VNFilterGate.h"
#include "vcl/Forms.h"

namespace Merovin {

EMVWaveFileError::~EMVWaveFileError() = default;

namespace {

// How frames of one sample format are stored in buffers, and which libsndfile
// subtype holds them in a file.
struct TSampleLayout {
  Word Tag;
  Word Bits;
  int Subtype;  // for writing
};

constexpr TSampleLayout Layouts[] = {
    {WAVE_FORMAT_PCM, 8, SF_FORMAT_PCM_U8},
    {WAVE_FORMAT_PCM, 16, SF_FORMAT_PCM_16},
    {WAVE_FORMAT_PCM, 24, SF_FORMAT_PCM_24},
    {WAVE_FORMAT_PCM, 32, SF_FORMAT_PCM_32},
    {WAVE_FORMAT_IEEE_FLOAT, 32, SF_FORMAT_FLOAT},
};

// Compressed files stream as the samples they decode to: A-law and mu-law as
// 16-bit PCM, Vorbis and Opus as float.
const TSampleLayout* LayoutForSubtype(int Subtype) noexcept {
  switch (Subtype) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8: return &Layouts[0];
    case SF_FORMAT_ALAW:
    case SF_FORMAT_ULAW:
    case SF_FORMAT_PCM_16: return &Layouts[1];
    case SF_FORMAT_PCM_24: return &Layouts[2];
    case SF_FORMAT_PCM_32: return &Layouts[3];
    case SF_FORMAT_VORBIS:
    case SF_FORMAT_OPUS:
    case SF_FORMAT_FLOAT: return &Layouts[4];
    default: return nullptr;
  }
}

std::string SampleName(const TSampleLayout& L) {
  return std::to_string(L.Bits) + (L.Tag == WAVE_FORMAT_IEEE_FLOAT ? "-bit float" : "-bit integer");
}

// The file types the writer chooses by the file name's extension.
struct TFileType {
  const char* Name;
  int Major;
  const char* Extensions[2];
};

constexpr TFileType FileTypes[] = {
    {"WAV", SF_FORMAT_WAV, {".wav", ".wave"}},
    {"FLAC", SF_FORMAT_FLAC, {".flac", nullptr}},
    {"Ogg/Vorbis", SF_FORMAT_OGG, {".ogg", ".oga"}},
    {"AIFF", SF_FORMAT_AIFF, {".aiff", ".aif"}},
};

// The lower-case extension of a file name, dot included ("" if none).
std::string ExtensionOf(const std::string& FileName) {
  const std::size_t Slash = FileName.find_last_of('/');
  const std::size_t Dot = FileName.find_last_of('.');
  if (Dot == std::string::npos || (Slash != std::string::npos && Dot < Slash) ||
      Dot == (Slash == std::string::npos ? 0 : Slash + 1))
    return {};
  std::string Ext = FileName.substr(Dot);
  for (char& C : Ext) C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
  return Ext;
}

std::string KnownExtensionList() {
  std::string List;
  for (const TFileType& T : FileTypes) {
    if (!List.empty()) List += ", ";
    List += T.Extensions[0];
    if (T.Extensions[1] != nullptr) List += std::string(" or ") + T.Extensions[1];
    List += std::string(" (") + T.Name + ")";
  }
  return List;
}

// The type a file name asks for; a name without extension is a WAV file.
const TFileType& FileTypeFor(const std::string& FileName) {
  const std::string Ext = ExtensionOf(FileName);
  if (Ext.empty()) return FileTypes[0];
  for (const TFileType& T : FileTypes)
    for (const char* E : T.Extensions)
      if (E != nullptr && Ext == E) return T;
  throw EMVWaveFileError("Cannot write wave file '" + FileName + "': unknown extension '" + Ext +
                         "'; the writer writes " + KnownExtensionList());
}

// The libsndfile subtype that holds a sample layout in a file type; a type
// that cannot hold the layout is left to sf_format_check to refuse.
int SubtypeFor(const TFileType& Type, const TSampleLayout& L) noexcept {
  switch (Type.Major) {
    case SF_FORMAT_OGG:
      return SF_FORMAT_VORBIS;
    case SF_FORMAT_AIFF:
    case SF_FORMAT_FLAC:
      return L.Bits == 8 ? SF_FORMAT_PCM_S8 : L.Subtype;
    default:
      return L.Subtype;
  }
}

// dwChannelMask's speaker bits, lowest first, as libsndfile's channel map
// names them.
constexpr int SpeakerChannels[] = {
    SF_CHANNEL_MAP_LEFT,
    SF_CHANNEL_MAP_RIGHT,
    SF_CHANNEL_MAP_CENTER,
    SF_CHANNEL_MAP_LFE,
    SF_CHANNEL_MAP_REAR_LEFT,
    SF_CHANNEL_MAP_REAR_RIGHT,
    SF_CHANNEL_MAP_FRONT_LEFT_OF_CENTER,
    SF_CHANNEL_MAP_FRONT_RIGHT_OF_CENTER,
    SF_CHANNEL_MAP_REAR_CENTER,
    SF_CHANNEL_MAP_SIDE_LEFT,
    SF_CHANNEL_MAP_SIDE_RIGHT,
    SF_CHANNEL_MAP_TOP_CENTER,
    SF_CHANNEL_MAP_TOP_FRONT_LEFT,
    SF_CHANNEL_MAP_TOP_FRONT_CENTER,
    SF_CHANNEL_MAP_TOP_FRONT_RIGHT,
    SF_CHANNEL_MAP_TOP_REAR_LEFT,
    SF_CHANNEL_MAP_TOP_REAR_CENTER,
    SF_CHANNEL_MAP_TOP_REAR_RIGHT,
};

// The channel mask of a file's channel map, if the map is one: each channel a
// speaker position, in the order of the mask's bits; channels past the last
// position may have none. A WAVEX file with mask 0 has no map and gives 0.
std::optional<Cardinal> ChannelMaskOf(SNDFILE* Handle, int Channels, bool Extensible) {
  std::vector<int> Map(static_cast<std::size_t>(Channels));
  if (sf_command(Handle, SFC_GET_CHANNEL_MAP_INFO, Map.data(),
                 static_cast<int>(Map.size() * sizeof(int))) == SF_FALSE)
    return Extensible ? std::optional<Cardinal>(0) : std::nullopt;
  Cardinal Mask = 0;
  int Next = 0;  // the lowest bit the next channel may take
  bool Unplaced = false;
  for (const int Channel : Map) {
    if (Channel == SF_CHANNEL_MAP_INVALID) {
      Unplaced = true;
      continue;
    }
    const auto* At =
        std::find(std::begin(SpeakerChannels) + Next, std::end(SpeakerChannels), Channel);
    if (Unplaced || At == std::end(SpeakerChannels))
      return Extensible ? std::optional<Cardinal>(Mask) : std::nullopt;
    Next = static_cast<int>(At - std::begin(SpeakerChannels));
    Mask |= Cardinal{1} << Next++;
  }
  return Mask;
}

// The channel map of a mask that names exactly one position per channel,
// else empty: libsndfile stores nothing else.
std::vector<int> ChannelMapOf(Cardinal Mask, int Channels) {
  if (std::popcount(Mask) != Channels || Mask >> std::size(SpeakerChannels) != 0) return {};
  std::vector<int> Map;
  for (std::size_t Bit = 0; Bit < std::size(SpeakerChannels); ++Bit)
    if (Mask >> Bit & 1) Map.push_back(SpeakerChannels[Bit]);
  return Map;
}

// The files that readers stream from, by device and inode, so that a writer
// never truncates the file a reader is reading.
class TFilesBeingRead {
 public:
  using TId = std::pair<dev_t, ino_t>;
  static std::optional<TId> IdOf(const std::string& Path) {
    struct stat St {};
    if (::stat(Path.c_str(), &St) != 0) return std::nullopt;
    return TId{St.st_dev, St.st_ino};
  }
  static void Add(const TId& Id, const std::string& Reader) {
    std::lock_guard<std::mutex> L(Lock());
    Files().emplace(Id, Reader);
  }
  static void Remove(const TId& Id) {
    std::lock_guard<std::mutex> L(Lock());
    if (auto It = Files().find(Id); It != Files().end()) Files().erase(It);
  }
  // The name of a reader that is reading Path, if one is.
  static std::optional<std::string> ReaderOf(const std::string& Path) {
    const auto Id = IdOf(Path);
    if (!Id) return std::nullopt;
    std::lock_guard<std::mutex> L(Lock());
    const auto It = Files().find(*Id);
    return It == Files().end() ? std::nullopt : std::optional<std::string>(It->second);
  }

 private:
  static std::mutex& Lock() {
    static std::mutex M;
    return M;
  }
  static std::multimap<TId, std::string>& Files() {
    static std::multimap<TId, std::string> F;
    return F;
  }
};

const TSampleLayout* LayoutForFormat(const TWaveFormatEx& F) noexcept {
  for (const TSampleLayout& L : Layouts)
    if (L.Tag == F.wFormatTag && L.Bits == F.wBitsPerSample) return &L;
  return nullptr;
}

std::string Quoted(const std::string& Name) { return "'" + Name + "'"; }

// 8-bit frames are unsigned bytes, 24-bit frames three little-endian bytes;
// libsndfile moves both as left-aligned 32-bit integers.
void Unpack(const TSampleLayout& L, const int* From, Byte* To, std::size_t Samples) {
  if (L.Bits == 8) {
    for (std::size_t I = 0; I < Samples; ++I)
      To[I] = static_cast<Byte>((From[I] >> 24) + 128);
  } else {
    for (std::size_t I = 0; I < Samples; ++I) {
      const auto V = static_cast<std::uint32_t>(From[I]) >> 8;
      To[3 * I] = static_cast<Byte>(V);
      To[3 * I + 1] = static_cast<Byte>(V >> 8);
      To[3 * I + 2] = static_cast<Byte>(V >> 16);
    }
  }
}

void Pack(const TSampleLayout& L, const Byte* From, int* To, std::size_t Samples) {
  if (L.Bits == 8) {
    for (std::size_t I = 0; I < Samples; ++I)
      To[I] = static_cast<int>(static_cast<std::uint32_t>(From[I] - 128) << 24);
  } else {
    for (std::size_t I = 0; I < Samples; ++I) {
      const std::uint32_t V = From[3 * I] | (std::uint32_t{From[3 * I + 1]} << 8) |
                              (std::uint32_t{From[3 * I + 2]} << 16);
      To[I] = static_cast<int>(V << 8);
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Reader

struct TMVWaveFileReader::TOpenFile {
  std::string Name;
  SNDFILE* Handle = nullptr;
  SF_INFO Info{};
  const TSampleLayout* Layout = nullptr;
  TWaveFormatEx Format{};                           // the buffers' format: plain PCM or float
  std::optional<TWaveFormatExtensible> Extensible;  // the start's, with the channel mask
  std::optional<TFilesBeingRead::TId> Id;
  std::vector<int> Scratch;

  ~TOpenFile() {
    if (Handle != nullptr) sf_close(Handle);
    if (Id) TFilesBeingRead::Remove(*Id);
  }

  // Reads up to Frames frames into To; returns the frames read (0 at the end).
  std::size_t Read(Byte* To, std::size_t Frames) {
    const auto Count = static_cast<sf_count_t>(Frames);
    sf_count_t Got = 0;
    if (Layout->Tag == WAVE_FORMAT_IEEE_FLOAT) {
      Got = sf_readf_float(Handle, reinterpret_cast<float*>(To), Count);
    } else if (Layout->Bits == 16) {
      Got = sf_readf_short(Handle, reinterpret_cast<short*>(To), Count);
    } else if (Layout->Bits == 32) {
      Got = sf_readf_int(Handle, reinterpret_cast<int*>(To), Count);
    } else {
      Scratch.resize(Frames * static_cast<std::size_t>(Info.channels));
      Got = sf_readf_int(Handle, Scratch.data(), Count);
      Unpack(*Layout, Scratch.data(), To, static_cast<std::size_t>(Got) * Format.nChannels);
    }
    if (Got < Count && sf_error(Handle) != SF_ERR_NO_ERROR)
      throw EMVWaveFileError("Cannot read wave file " + Quoted(Name) + ": " + sf_strerror(Handle));
    return static_cast<std::size_t>(Got);
  }
};

const TMetaClass* TMVWaveFileReader::StaticClass() noexcept {
  static const TPropInfo Props[] = {
      MakeProp<&TMVWaveFileReader::FileName, &TMVWaveFileReader::SetFileName>(
          "FileName", TypeInfoString(), "SetFileName")
          .Described(
              "the file to stream (WAV, AIFF, FLAC, Ogg and whatever else libsndfile reads)"),
      MakeProp<&TMVWaveFileReader::BufferFrames, &TMVWaveFileReader::SetBufferFrames>(
          "BufferFrames", TypeInfoInteger(), "SetBufferFrames")
          .Ranged(1, MVMaxBufferFrames)
          .Described("frames in each buffer"),
      MakeProp<&TMVWaveFileReader::RealTime, &TMVWaveFileReader::SetRealTime>(
          "RealTime", TypeInfoBoolean(), "SetRealTime")
          .Described("keeps the file's own time (its sample rate) instead of reading flat out"),
  };
  static const TMetaClass Class("TMVWaveFileReader", TMVCommonFilter::StaticClass(),
                                &TMetaClass::Factory<TMVWaveFileReader>, Props);
  return &Class;
}

TMVWaveFileReader::TMVWaveFileReader(TComponent* AOwner)
    : TMVCommonFilter(AOwner), FStream(std::make_unique<TMVStreamThread>(*this, [this] { FPacer.Wake(); })) {}

TMVWaveFileReader::~TMVWaveFileReader() { FStream->StopForDestruction(); }

void TMVWaveFileReader::BeforeDestruction() {
  FStream->StopForDestruction();
  TMVCommonFilter::BeforeDestruction();
}

bool TMVWaveFileReader::Running() const noexcept { return FStream->Running(); }

std::string TMVWaveFileReader::FileName() const {
  std::lock_guard<std::mutex> L(FLock);
  return FFileName;
}

void TMVWaveFileReader::SetFileName(const std::string& Value) {
  std::lock_guard<std::mutex> L(FLock);
  FFileName = Value;
}

void TMVWaveFileReader::SetBufferFrames(Integer Value) {
  CheckPropRange(*this, "BufferFrames", Value);
  FBufferFrames.store(Value, std::memory_order_relaxed);
}

double TMVWaveFileReader::FileDuration() const {
  SF_INFO Info{};
  SNDFILE* Handle = sf_open(FileName().c_str(), SFM_READ, &Info);
  if (Handle == nullptr) return -1.0;
  sf_close(Handle);
  if (Info.samplerate < 1 || Info.frames < 0) return -1.0;
  return static_cast<double>(Info.frames) / Info.samplerate;
}

std::string TMVWaveFileReader::LastError() const {
  std::lock_guard<std::mutex> L(FLock);
  return FLastError;
}

void TMVWaveFileReader::SetLastError(const std::string& Message) {
  std::lock_guard<std::mutex> L(FLock);
  FLastError = Message;
}

void TMVWaveFileReader::Start() {
  FStream->Start([this] {
    return [this, File = OpenFile()]() mutable { Run(std::move(File)); };
  });
}

std::unique_ptr<TMVWaveFileReader::TOpenFile> TMVWaveFileReader::OpenFile() {
  std::lock_guard<std::mutex> L(FLock);
  OutputPin.CheckChainDepth();

  auto File = std::make_unique<TOpenFile>();
  File->Name = FFileName;
  File->Handle = sf_open(FFileName.c_str(), SFM_READ, &File->Info);
  if (File->Handle == nullptr)
    throw EMVWaveFileError("Cannot open wave file " + Quoted(FFileName) + ": " + sf_strerror(nullptr));
  File->Layout = LayoutForSubtype(File->Info.format & SF_FORMAT_SUBMASK);
  if (File->Layout == nullptr) {
    char Hex[16];
    std::snprintf(Hex, sizeof Hex, "0x%04X", static_cast<unsigned>(File->Info.format & SF_FORMAT_SUBMASK));
    throw EMVWaveFileError(
        "Cannot stream wave file " + Quoted(FFileName) +
        ": its sample format (libsndfile subtype " + Hex +
        ") is not 8/16/24/32-bit PCM, 32-bit float, A-law, mu-law, Vorbis or Opus");
  }
  if (File->Info.channels < 1 || File->Info.channels > 0xFFFF || File->Info.samplerate < 1)
    throw EMVWaveFileError("Cannot stream wave file " + Quoted(FFileName) + ": " +
                           std::to_string(File->Info.channels) + " channels at " +
                           std::to_string(File->Info.samplerate) + " Hz");
  File->Format = MakeWaveFormat(File->Layout->Tag, static_cast<Word>(File->Info.channels),
                                static_cast<Cardinal>(File->Info.samplerate), File->Layout->Bits);
  // A WAVEX file, or any file whose channel map is a speaker mask, starts its
  // stream with the extensible record, so the mask reaches the writer.
  if (const auto Mask = ChannelMaskOf(File->Handle, File->Info.channels,
                                      (File->Info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_WAVEX))
    File->Extensible =
        MakeWaveFormatExtensible(File->Layout->Tag, File->Format.nChannels,
                                 File->Format.nSamplesPerSec, File->Layout->Bits, *Mask);
  // A buffer of many channels holds many bytes a frame: the bound is on bytes too.
  if (const std::uint64_t Bytes = std::uint64_t(FBufferFrames.load()) * File->Format.nBlockAlign;
      Bytes > MVMaxBufferBytes)
    throw EMVWaveFileError(
        "TMVWaveFileReader '" + Name() + "'.BufferFrames: " + std::to_string(FBufferFrames.load()) +
        " frames of " + std::to_string(File->Format.nBlockAlign) + " bytes (" + Quoted(FFileName) +
        ") make a buffer of more than " + std::to_string(MVMaxBufferBytes >> 20) + " MiB");
  File->Id = TFilesBeingRead::IdOf(FFileName);
  if (File->Id) TFilesBeingRead::Add(*File->Id, Name());

  FLastError.clear();
  FFramesSent.store(0, std::memory_order_relaxed);
  return File;
}

void TMVWaveFileReader::Run(std::unique_ptr<TOpenFile> File) {
  const std::atomic<bool>& Stopping = FStream->StopRequested();
  // What this stream queues for the main thread anywhere downstream.
  const TVNStreamOrigin Origin;
  try {
    const TVNStreamOriginScope Scope(Origin);
    const TWaveFormatEx Format = File->Format;
    const Integer Total = static_cast<Integer>(std::min<sf_count_t>(File->Info.frames, INT_MAX));
    const auto Rate = static_cast<float>(File->Info.samplerate);
    OutputPin.Notify(File->Extensible
                         ? MakeRef<TKVStartWaveOperation>(Total, Rate, *File->Extensible)
                         : MakeRef<TKVStartWaveOperation>(Total, Rate, &Format));
    // The clock starts once downstream has taken the start.
    const bool Paced = FRealTime.load(std::memory_order_relaxed);
    if (Paced) FPacer.Begin(File->Info.samplerate);
    std::int64_t Sent = 0;
    bool AtEnd = false;
    TRef<TMVAudioBuffer> Buffer;
    while (!Stopping.load(std::memory_order_acquire)) {
      const auto Frames = static_cast<std::size_t>(BufferFrames());
      try {
        if (!Buffer || Buffer->RefCount() != 1) Buffer = MakeRef<TMVAudioBuffer>();
        Buffer->SetFormat(Format);
        Buffer->SetFrameCount(Frames);
      } catch (const std::bad_alloc&) {
        throw EMVWaveFileError(
            "TMVWaveFileReader '" + Name() + "'.BufferFrames: cannot allocate a buffer of " +
            std::to_string(Frames) + " frames of " + std::to_string(Format.nBlockAlign) + " bytes");
      }
      const std::size_t Got = File->Read(Buffer->Data(), Frames);
      if (Got == 0) {
        AtEnd = true;
        break;
      }
      Buffer->SetFrameCount(Got);
      // Read ahead of its deadline, sent on it.
      if (Paced && !FPacer.WaitUntilDue(Sent, Stopping)) break;
      OutputPin.SubmitBuffer(Buffer);
      Sent += static_cast<std::int64_t>(Got);
      FFramesSent.fetch_add(static_cast<std::int64_t>(Got), std::memory_order_relaxed);
    }
    Buffer = nullptr;
    // The stream ends when its last frame is due, not when it was sent.
    if (Paced && AtEnd) FPacer.WaitUntilDue(Sent, Stopping);
    // At the end of the file, let the main thread process everything of this
    // stream that waits for it, however the application drives its loop,
    // before the stop (which drops what still waits) goes down the chain.
    if (!Stopping.load()) Origin.WaitDrained([&Stopping] { return Stopping.load(); });
  } catch (const std::exception& E) {
    SetLastError(E.what());
  } catch (...) {
    // The reader's thread has no caller to raise into: whatever a handler
    // downstream throws ends the stream and is kept, never the process.
    SetLastError("TMVWaveFileReader '" + Name() + "': the stream ended on an exception of an unknown type");
  }
  File.reset();
  try {
    OutputPin.Stop();
  } catch (const std::exception& E) {
    if (LastError().empty()) SetLastError(E.what());
  } catch (...) {
    if (LastError().empty())
      SetLastError("TMVWaveFileReader '" + Name() + "': the stop raised an exception of an unknown type");
  }
}

void TMVWaveFileReader::Stop() { FStream->Stop(); }

void TMVWaveFileReader::SourceDispatch(TKVPin* /*Sender*/, const TGUID& /*IID*/,
                                       const TRef<IKVNotifyOperation>& Operation,
                                       TKVNotifyState& State) {
  FStream->Dispatch(Operation, State, [this] { Start(); }, [this](const char* E) { SetLastError(E); });
}

// ---------------------------------------------------------------------------
// Writer

struct TMVWaveFileWriter::TFile {
  std::string Name;
  SNDFILE* Handle = nullptr;
  const TSampleLayout* Layout = nullptr;
  TWaveFormatEx Format{};
  std::vector<int> Scratch;

  ~TFile() {
    if (Handle != nullptr) sf_close(Handle);
  }
};

const TMetaClass* TMVWaveFileWriter::StaticClass() noexcept {
  static const TPropInfo Props[] = {
      MakeProp<&TMVWaveFileWriter::FileName, &TMVWaveFileWriter::SetFileName>(
          "FileName", TypeInfoString(), "SetFileName")
          .Described("the file to write; its extension names the type (.wav, .flac, .ogg, .aiff)"),
  };
  static const TMetaClass Class("TMVWaveFileWriter", TMVCommonFilter::StaticClass(),
                                &TMetaClass::Factory<TMVWaveFileWriter>, Props);
  return &Class;
}

TMVWaveFileWriter::TMVWaveFileWriter(TComponent* AOwner) : TMVCommonFilter(AOwner) {}

TMVWaveFileWriter::~TMVWaveFileWriter() {
  std::lock_guard<std::mutex> L(FLock);
  FFile.reset();
}

std::string TMVWaveFileWriter::FileName() const {
  std::lock_guard<std::mutex> L(FLock);
  return FFileName;
}

void TMVWaveFileWriter::SetFileName(const std::string& Value) {
  std::lock_guard<std::mutex> L(FLock);
  FFileName = Value;
}

bool TMVWaveFileWriter::FileOpen() const {
  std::lock_guard<std::mutex> L(FLock);
  return FFile != nullptr;
}

void TMVWaveFileWriter::CloseLocked() {
  if (!FFile) return;
  std::unique_ptr<TFile> File = std::move(FFile);
  const int Result = sf_close(std::exchange(File->Handle, nullptr));
  if (Result != 0)
    throw EMVWaveFileError("Cannot finish wave file " + Quoted(File->Name) + ": " +
                           sf_error_number(Result));
}

std::string TMVWaveFileWriter::FileTypeOf(const std::string& FileName) {
  return FileTypeFor(FileName).Name;
}

std::string TMVWaveFileWriter::KnownExtensions() {
  return KnownExtensionList();
}

Cardinal TMVWaveFileWriter::LostChannelMask() const {
  std::lock_guard<std::mutex> L(FLock);
  return FLostChannelMask;
}

void TMVWaveFileWriter::Reset(TKVStartWaveOperation* Operation) {
  {
    std::lock_guard<std::mutex> L(FLock);
    CloseLocked();
    const TWaveFormatExtensible* Extensible = Operation->Extensible();
    TWaveFormatEx Format = *Operation->WaveFormat();
    if (Extensible != nullptr) Format.wFormatTag = SampleFormatTag(*Extensible);
    const TSampleLayout* Layout = LayoutForFormat(Format);
    if (Layout == nullptr || Format.nChannels == 0 || Format.nSamplesPerSec == 0 ||
        Format.nSamplesPerSec > INT_MAX)
      throw EMVWaveFileError(
          "Cannot write wave file " + Quoted(FFileName) + " in format tag " +
          std::to_string(Operation->WaveFormat()->wFormatTag) +
          (Extensible != nullptr && Format.wFormatTag == 0 ? " (unknown sub-format)" : "") + ", " +
          std::to_string(Format.wBitsPerSample) + " bits, " + std::to_string(Format.nChannels) +
          " channels, " + std::to_string(Format.nSamplesPerSec) + " Hz");
    const TFileType& Type = FileTypeFor(FFileName);
    // The channel mask goes where the file type keeps one: WAVEX (a WAV file
    // with the extensible record) and AIFF; libsndfile stores a mask only
    // when it names one position per channel.
    const Cardinal Mask = Extensible != nullptr ? Extensible->dwChannelMask : 0;
    const std::vector<int> Map = ChannelMapOf(Mask, Format.nChannels);
    SF_INFO Info{};
    Info.samplerate = static_cast<int>(Format.nSamplesPerSec);
    Info.channels = Format.nChannels;
    Info.format = (Type.Major == SF_FORMAT_WAV && !Map.empty() ? SF_FORMAT_WAVEX : Type.Major) |
                  SubtypeFor(Type, *Layout);
    if (sf_format_check(&Info) == SF_FALSE)
      throw EMVWaveFileError("Cannot write " + std::string(Type.Name) + " file " +
                             Quoted(FFileName) + ": it cannot hold " + SampleName(*Layout) +
                             " samples in " + std::to_string(Format.nChannels) +
                             " channels (write " + FileTypes[0].Extensions[0] + " or " +
                             FileTypes[3].Extensions[0] + " instead)");
    if (const auto Reader = TFilesBeingRead::ReaderOf(FFileName))
      throw EMVWaveFileError("Cannot write wave file " + Quoted(FFileName) +
                             ": TMVWaveFileReader '" + *Reader +
                             "' is reading it, and writing would destroy that input");
    auto File = std::make_unique<TFile>();
    File->Name = FFileName;
    File->Layout = Layout;
    File->Format =
        MakeWaveFormat(Layout->Tag, Format.nChannels, Format.nSamplesPerSec, Layout->Bits);
    File->Handle = sf_open(FFileName.c_str(), SFM_WRITE, &Info);
    if (File->Handle == nullptr)
      throw EMVWaveFileError("Cannot create wave file " + Quoted(FFileName) + ": " +
                             sf_strerror(nullptr));
    bool MaskKept = Mask == 0;
    if (!Map.empty())
      MaskKept = sf_command(File->Handle, SFC_SET_CHANNEL_MAP_INFO, const_cast<int*>(Map.data()),
                            static_cast<int>(Map.size() * sizeof(int))) == SF_TRUE;
    FLostChannelMask = MaskKept ? 0 : Mask;
    FFile = std::move(File);
    FStopSeen = false;
    FFramesWritten.store(0, std::memory_order_relaxed);
  }
  OutputPin.Notify(TRef<IKVNotifyOperation>(Operation));
}

void TMVWaveFileWriter::Stop() {
  std::unique_lock<std::mutex> L(FLock);
  // The file is finished before anyone waiting for the stop is told.
  std::exception_ptr Failure;
  try {
    CloseLocked();
  } catch (...) {
    Failure = std::current_exception();
  }
  FStopSeen = true;
  L.unlock();
  FStopped.notify_all();
  Application->Wake();
  if (Failure) std::rethrow_exception(Failure);
}

void TMVWaveFileWriter::InternalOperation(TRef<IMVAudioBuffer> InBuffer,
                                          TRef<IMVAudioBuffer>& OutBuffer, bool /*Discontinuity*/,
                                          bool& SendOutputData) {
  {
    std::lock_guard<std::mutex> L(FLock);
    const TWaveFormatEx& In = InBuffer->Format();
    if (!FFile) {
      FFramesDropped.fetch_add(static_cast<std::int64_t>(InBuffer->FrameCount()),
                               std::memory_order_relaxed);
    } else {
      TFile& F = *FFile;
      if (In.wFormatTag != F.Format.wFormatTag || In.wBitsPerSample != F.Format.wBitsPerSample ||
          In.nChannels != F.Format.nChannels)
        throw EMVWaveFileError("Cannot write a buffer of " + std::to_string(In.wBitsPerSample) +
                               " bits, " + std::to_string(In.nChannels) + " channels into wave file " +
                               Quoted(F.Name) + ", opened for " +
                               std::to_string(F.Format.wBitsPerSample) + " bits, " +
                               std::to_string(F.Format.nChannels) + " channels");
      const std::size_t Align = F.Format.nBlockAlign;
      if (InBuffer->Size() % Align != 0)
        throw EMVWaveFileError("Cannot write " + std::to_string(InBuffer->Size()) +
                               " bytes into wave file " + Quoted(F.Name) +
                               ": not a whole number of " + std::to_string(Align) + "-byte frames");
      const std::size_t Frames = InBuffer->Size() / Align;
      const auto Count = static_cast<sf_count_t>(Frames);
      const Byte* Data = InBuffer->Data();
      sf_count_t Put = 0;
      if (F.Layout->Tag == WAVE_FORMAT_IEEE_FLOAT) {
        Put = sf_writef_float(F.Handle, reinterpret_cast<const float*>(Data), Count);
      } else if (F.Layout->Bits == 16) {
        Put = sf_writef_short(F.Handle, reinterpret_cast<const short*>(Data), Count);
      } else if (F.Layout->Bits == 32) {
        Put = sf_writef_int(F.Handle, reinterpret_cast<const int*>(Data), Count);
      } else {
        F.Scratch.resize(Frames * F.Format.nChannels);
        Pack(*F.Layout, Data, F.Scratch.data(), F.Scratch.size());
        Put = sf_writef_int(F.Handle, F.Scratch.data(), Count);
      }
      if (Put != Count)
        throw EMVWaveFileError("Cannot write wave file " + Quoted(F.Name) + ": " +
                               sf_strerror(F.Handle));
      FFramesWritten.fetch_add(static_cast<std::int64_t>(Frames), std::memory_order_relaxed);
    }
  }
  if (OutputPin.IsConnected())
    OutBuffer->CopyFrom(InBuffer.Get());
  else
    SendOutputData = false;
}

bool TMVWaveFileWriter::WaitForStop(std::chrono::milliseconds Timeout) {
  const auto Deadline = std::chrono::steady_clock::now() + Timeout;
  if (Application->IsMainThread()) {
    for (;;) {
      {
        std::lock_guard<std::mutex> L(FLock);
        if (FStopSeen) return true;
      }
      const auto Now = std::chrono::steady_clock::now();
      if (Now >= Deadline) return false;
      Application->HandleMessageFor(std::min<std::chrono::milliseconds>(
          std::chrono::milliseconds(10),
          std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - Now) +
              std::chrono::milliseconds(1)));
    }
  }
  std::unique_lock<std::mutex> L(FLock);
  return FStopped.wait_until(L, Deadline, [this] { return FStopSeen; });
}

void RegisterWaveFileComponents() {
  RegisterComponents("Merovin Framework",
                     {TMVWaveFileReader::StaticClass(), TMVWaveFileWriter::StaticClass()});
}

}  // namespace Merovin
