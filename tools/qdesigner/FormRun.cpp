#include "FormRun.h"

#include <chrono>
#include <deque>
#include <mutex>

#include "SignalTap.h"
#include "kavrin/KVPin.h"
#include "merovin/MVBuffers.h"
#include "merovin/MVOperations.h"
#include "merovin/MVSampleCodec.h"
#include "vantor/VNOperations.h"
#include "vcl/Forms.h"

namespace QDesigner {

TMainLoopBridge::TMainLoopBridge(QObject* Parent)
    : QObject(Parent), FNotifier(Application->WakeFd(), QSocketNotifier::Read) {
  connect(&FNotifier, &QSocketNotifier::activated, this, &TMainLoopBridge::Run);
}

void TMainLoopBridge::Run() {
  ++FWakeups;
  try {
    Application->ProcessMessages();
  } catch (const std::exception& E) {
    Q_EMIT Failed(QString::fromUtf8(E.what()));
  }
}

namespace {

constexpr std::size_t RingSize = 4096;

TKVPin* PinOf(const TComponent* C, const TPropInfo& P) {
  if (P.Type->Kind != TTypeKind::tkClass) return nullptr;
  const TPropValue V = GetPropValue(C, P);
  const auto* Obj = std::get_if<TObject*>(&V);
  return Obj != nullptr ? dynamic_cast<TKVPin*>(*Obj) : nullptr;
}

// The first channel of an audio buffer, each sample a fraction of full scale.
void AppendAudio(const IMVAudioBuffer& A, std::deque<double>& Out) {
  const TWaveFormatEx& F = A.Format();
  const TSampleCodec Codec{F.wFormatTag, F.wBitsPerSample / 8};
  if (F.nChannels == 0 || F.nBlockAlign == 0 || Codec.Bytes < 1 || Codec.Bytes > 4) return;
  const std::size_t Frames = A.Size() / F.nBlockAlign;
  for (std::size_t I = 0; I < Frames; ++I) Out.push_back(Codec.Get(A.Data() + I * F.nBlockAlign));
}

}  // namespace

// Listens on a sink pin of its own, connected to the source pin that feeds
// the sink it reports on, so the sink's own input stays as designed.
class TScopeProbe : public IKVPinHandler {
 public:
  TScopeProbe(std::string Sink, bool EndOfChain)
      : FOwner(TComponent::StaticClass()->Create(nullptr)),
        FSignal(NewObject<SignalTap::TSignalTap>(nullptr, Sink, 48000.0, true)),
        FPin(FOwner.get(), this, TKVPinKind::pkSink, "ScopeInput") {
    FReport.Sink = std::move(Sink);
    FReport.EndOfChain = EndOfChain;
  }
  virtual ~TScopeProbe() { FPin.Close(); }

  void Tap(TKVPin* Source) {
    FPin.Connect(Source);
    Source->Connect(&FSignal->InputPin);
  }
  SignalPlot::TTraceData Trace() const { return FSignal->Snapshot(); }

  TSinkReport Report() const {
    std::lock_guard L(FLock);
    return FReport;
  }
  std::vector<double> Samples() const {
    std::lock_guard L(FLock);
    return {FRing.begin(), FRing.end()};
  }

 protected:
  void PinNotify(TKVPin*, const TRef<IKVNotifyOperation>& Operation) override {
    std::lock_guard L(FLock);
    if (auto* S = OperationAs<TKVStartSampleRateOperation>(Operation)) {
      ++FReport.Starts;
      FReport.SampleRate = S->SampleRate();
    } else if (OperationAs<TKVStartWaveOperation>(Operation) != nullptr) {
      ++FReport.Starts;
    } else if (OperationAs<TKVStopOperation>(Operation) != nullptr) {
      ++FReport.Stops;
    }
  }
  void PinData(TKVPin*, IInterface* Data) override {
    auto* Buffer = dynamic_cast<IVNDataBuffer*>(Data);
    if (Buffer == nullptr) return;
    const bool OnMain = Application->IsMainThread();
    std::lock_guard L(FLock);
    ++FReport.Buffers;
    if (OnMain) ++FReport.MainThreadBuffers;
    if (auto* R = dynamic_cast<IVNRealBuffer*>(Buffer)) {
      FRing.insert(FRing.end(), R->Data(), R->Data() + R->Size());
    } else if (auto* B = dynamic_cast<IVNBlockBuffer*>(Buffer)) {
      for (std::size_t I = 0; I < B->Size(); ++I) FRing.push_back((B->Data()[I] - 128) / 128.0);
    } else if (auto* A = dynamic_cast<IMVAudioBuffer*>(Buffer)) {
      FReport.SampleRate = A->Format().nSamplesPerSec;
      FReport.Audio = true;
      AppendAudio(*A, FRing);
    }
    while (FRing.size() > RingSize) FRing.pop_front();
  }

 private:
  TOwned<TComponent> FOwner;
  TOwned<SignalTap::TSignalTap> FSignal;
  mutable std::mutex FLock;
  TSinkReport FReport;
  std::deque<double> FRing;
  TKVPin FPin;
};

namespace {

Designer::TRunOptions LiveRun() {
  Designer::TRunOptions O;
  // A window's run lasts until its streams end or Stop is pressed.
  O.Timeout = std::chrono::hours(24 * 365);
  return O;
}

}  // namespace

TFormRun::TFormRun(const std::string& FormText, const std::string& FileLabel)
    : FForm(Designer::TFormDocument::FromText(FormText, FileLabel)), FRun(FForm, LiveRun()) {
  const auto Conns = FForm.Connections();
  for (const Designer::TConnection& C : Conns) {
    if (Probe(C.SinkComponent) != nullptr) continue;  // one probe per sink: its first input
    bool FeedsOn = false;
    for (const Designer::TConnection& D : Conns)
      FeedsOn = FeedsOn || D.SourceComponent == C.SinkComponent;
    TComponent* Source = FForm.Find(C.SourceComponent);
    const TPropInfo* P = Source->ClassType()->FindProperty(C.SourcePin);
    TKVPin* Pin = P != nullptr ? PinOf(Source, *P) : nullptr;
    if (Pin == nullptr) continue;
    FProbes.push_back(std::make_unique<TScopeProbe>(C.SinkComponent, !FeedsOn));
    FProbes.back()->Tap(Pin);
  }
}

TFormRun::~TFormRun() {
  // The core's run stops what still runs; the probes let go of the pins first.
  FProbes.clear();
}

const std::vector<std::string>& TFormRun::Plan() const noexcept {
  return FRun.Plan();
}

void TFormRun::Start() {
  FRun.Start();
}

bool TFormRun::Done() {
  return FRun.Done();
}

Designer::TRunReport TFormRun::Finish() {
  return FRun.Finish();
}

std::vector<std::string> TFormRun::Sinks() const {
  std::vector<std::string> V;
  for (const auto& P : FProbes) V.push_back(P->Report().Sink);
  return V;
}

TScopeProbe* TFormRun::Probe(const std::string& Sink) const {
  for (const auto& P : FProbes)
    if (P->Report().Sink == Sink) return P.get();
  return nullptr;
}

TSinkReport TFormRun::Report(const std::string& Sink) const {
  TScopeProbe* P = Probe(Sink);
  return P != nullptr ? P->Report() : TSinkReport{};
}

std::vector<double> TFormRun::Samples(const std::string& Sink) const {
  TScopeProbe* P = Probe(Sink);
  return P != nullptr ? P->Samples() : std::vector<double>{};
}

SignalPlot::TTraceData TFormRun::Trace(const std::string& Sink) const {
  TScopeProbe* P = Probe(Sink);
  return P != nullptr ? P->Trace() : SignalPlot::TTraceData{};
}

}  // namespace QDesigner
