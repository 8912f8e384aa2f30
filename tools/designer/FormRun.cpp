// form-run: starts a form's sources and waits for its ends.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include "DesignRoots.h"
#include "DesignerCore.h"
#include "OutputPath.h"
#include "kavrin/KVPin.h"
#include "merovin/MVWaveFile.h"
#include "vantor/VNBufferQueue.h"
#include "vantor/VNBuffers.h"
#include "vantor/VNComponents.h"
#include "vcl/Forms.h"

namespace Designer {

namespace {

// A source of the form: a generator or a wave-file reader.
struct TSource {
  TComponent* Component;
  std::function<void()> Start, Stop;
  std::function<std::string()> Error;
  std::function<std::string()> Sent;
  bool Endless = false;
  std::string EndlessWhy;
  // The signal's length in seconds when the source keeps real time, else 0.
  double PacedSeconds = 0.0;
};

// What a source sends in wall time with RealTime on: its signal's length (0
// for an endless one or one that keeps no time).
double PacedSecondsOf(TComponent* C) {
  if (auto* G = dynamic_cast<TVNSineGenerator*>(C); G != nullptr && G->RealTime())
    return static_cast<double>(G->BufferCount()) * G->BufferSize() / G->SampleRate();
  if (auto* B = dynamic_cast<TVNBlockGenerator*>(C); B != nullptr && B->RealTime())
    return B->BlockCount() / B->BlockRate();
  if (auto* R = dynamic_cast<TMVWaveFileReader*>(C); R != nullptr && R->RealTime())
    return std::max(0.0, R->FileDuration());
  return 0.0;
}

// An end of the form: where a stream stops.
struct TEnd {
  TComponent* Component;
  std::function<bool()> Stopped;
  std::function<std::string()> Received;
  // No source leads here: it can never receive anything, and the run does
  // not wait for it.
  bool Unfed = false;
};

std::string Describe(TComponent* Root, TComponent* C) {
  std::ostringstream S;
  S << C->Name() << " (" << C->ClassName();
  if (auto* G = dynamic_cast<TVNSineGenerator*>(C)) {
    S << ": " << (G->BufferCount() == 0 ? std::string("endless") : std::to_string(G->BufferCount())) << " buffers of "
      << G->BufferSize() << " samples, " << G->Frequency() << " Hz at " << G->SampleRate() << " Hz";
    if (G->RealTime()) S << ", in real time";
  } else if (auto* B = dynamic_cast<TVNBlockGenerator*>(C)) {
    S << ": " << (B->BlockCount() == 0 ? std::string("endless") : std::to_string(B->BlockCount())) << " blocks of "
      << B->BlockSize() << " bytes";
    if (B->RealTime()) S << ", in real time at " << B->BlockRate() << " blocks a second";
  } else if (auto* R = dynamic_cast<TMVWaveFileReader*>(C)) {
    S << ": reads " << R->FileName() << ", " << R->BufferFrames() << " frames a buffer";
    if (R->RealTime()) S << ", in real time";
  } else if (auto* W = dynamic_cast<TMVWaveFileWriter*>(C)) {
    S << ": writes " << W->FileName();
  } else if (auto* K = dynamic_cast<TVNCollectingSink*>(C)) {
    S << ": keeps " << K->KeepBuffers() << " buffers at most";
  } else {
    // A processing component: its handler and where it runs.
    for (const TPropertyView& P : Properties(Root, C))
      if ((P.Name == "OnProcessData" || P.Name == "SynchronizeType" || P.Name == "Bypass") && !P.Value.empty() &&
          P.Value != "False")
        S << ", " << P.Name << " = " << P.Value;
    if (auto* Q = dynamic_cast<IVNQueueOwner*>(C); Q != nullptr && Q->OwnedQueue()->Bound().Bounded())
    {
      const std::string Queue = VNQueueSummary(*Q->OwnedQueue());
      S << ", queue " << Queue.substr(0, Queue.find(';'));
    }
  }
  S << ")";
  return S.str();
}

}  // namespace

struct TFormRun::TImpl {
  TFormDocument& Form;
  TRunOptions Options;
  std::vector<TSource> Sources;
  std::vector<TEnd> Ends;
  TRunReport Report;
  std::string Failed;
  bool Started = false, Finished = false, AllStopped = false;
  std::chrono::steady_clock::time_point Deadline;

  TImpl(TFormDocument& AForm, const TRunOptions& AOptions) : Form(AForm), Options(AOptions) {}
  void Collect();
  void MakePlan();
  void NoteErrors() {
    for (const TSource& S : Sources)
      if (std::string Err = S.Error(); !Err.empty() && Failed.empty())
        Failed = S.Component->Name() + ": the stream failed: " + Err;
  }
};

void TFormRun::TImpl::Collect() {
  std::vector<std::filesystem::path> Inputs;
  for (TComponent* C : Form.Components()) {
    const double Paced = PacedSecondsOf(C);
    if (auto* G = dynamic_cast<TVNStreamSource*>(C)) {
      TSource S{C, [G] { G->Start(); }, [G] { G->Stop(); }, [G] { return G->LastError(); },
                [G] { return std::to_string(G->BuffersSent()) + " buffers sent"; }, false, {}};
      if (auto* Sine = dynamic_cast<TVNSineGenerator*>(C); Sine != nullptr && Sine->BufferCount() == 0)
        S.Endless = true, S.EndlessWhy = "BufferCount = 0";
      if (auto* Blk = dynamic_cast<TVNBlockGenerator*>(C); Blk != nullptr && Blk->BlockCount() == 0)
        S.Endless = true, S.EndlessWhy = "BlockCount = 0";
      S.PacedSeconds = Paced;
      Sources.push_back(std::move(S));
    } else if (auto* R = dynamic_cast<TMVWaveFileReader*>(C)) {
      Sources.push_back({C, [R] { R->Start(); }, [R] { R->Stop(); }, [R] { return R->LastError(); },
                         [R] { return std::to_string(R->FramesSent()) + " frames sent"; }, false, {},
                         Paced});
      Inputs.emplace_back(R->FileName());
    } else if (auto* K = dynamic_cast<TVNCollectingSink*>(C)) {
      if (K->KeepBuffers() == 0) K->SetKeepBuffers(static_cast<Integer>(Options.KeepBuffers));
      Ends.push_back({C, [K] { return K->OperationCount("TKVStopOperation") > 0; }, [K] {
                        std::ostringstream S;
                        const auto Buffers = K->Buffers();
                        S << Buffers.size() << " buffers";
                        if (K->BuffersNotKept() > 0) S << " kept, " << K->BuffersNotKept() << " more not kept";
                        S << ", " << K->OperationCount("TKVStopOperation") << " stop";
                        if (!Buffers.empty()) {
                          S << "; first buffer:";
                          if (auto* Real = dynamic_cast<IVNRealBuffer*>(Buffers.front().Get())) {
                            for (std::size_t I = 0; I < Real->Size() && I < 4; ++I) S << " " << Real->Data()[I];
                          } else if (auto* Block = dynamic_cast<IVNBlockBuffer*>(Buffers.front().Get())) {
                            for (std::size_t I = 0; I < Block->Size() && I < 4; ++I)
                              S << " " << int(Block->Data()[I]);
                          }
                          if (Buffers.front()->ByteSize() > 0) S << " ...";
                        }
                        return S.str();
                      }});
    } else if (auto* N = dynamic_cast<TVNCountingSink*>(C)) {
      Ends.push_back({C, [N] { return N->Stops() > 0; }, [N] {
                        return std::to_string(N->Buffers()) + " buffers, " + std::to_string(N->Bytes()) +
                               " bytes, " + std::to_string(N->Stops()) + " stop";
                      }});
    } else if (auto* W = dynamic_cast<TMVWaveFileWriter*>(C)) {
      Ends.push_back({C, [W] { return W->WaitForStop(std::chrono::milliseconds(0)); }, [W] {
                        std::string S = std::to_string(W->FramesWritten()) + " frames written to " + W->FileName();
                        if (W->FramesDropped() > 0) S += ", " + std::to_string(W->FramesDropped()) + " dropped";
                        return S;
                      }});
    }
  }
  if (Sources.empty() || Ends.empty()) {
    std::vector<std::string> Names;
    for (TComponent* C : Form.Components()) Names.push_back(C->Name() + ": " + C->ClassName());
    throw EDesignError("the form has no " + std::string(Sources.empty() ? "source" : "end") +
                       " to run (a generator or a wave-file reader feeding a sink or a wave-file writer); it has " +
                       JoinNames(Names));
  }
  // Writing a file the form also reads would destroy it.
  for (const TEnd& E : Ends)
    if (auto* W = dynamic_cast<TMVWaveFileWriter*>(E.Component))
      for (const auto& In : Inputs) VNOutputPath::CheckNotAnInput(W->FileName(), {In});
}

void TFormRun::TImpl::MakePlan() {
  TComponent* Root = Form.Root();
  const std::vector<TConnection> Links = Form.Connections();
  // What the sources reach, along every connection.
  std::unordered_set<std::string> Reached;
  std::vector<std::string> Todo;
  for (const TSource& S : Sources)
    if (Reached.insert(S.Component->Name()).second) Todo.push_back(S.Component->Name());
  std::unordered_multimap<std::string, std::string> Feeds;
  for (const TConnection& L : Links) Feeds.emplace(L.SourceComponent, L.SinkComponent);
  while (!Todo.empty()) {
    const std::string From = std::move(Todo.back());
    Todo.pop_back();
    const auto [Begin, End] = Feeds.equal_range(From);
    for (auto It = Begin; It != End; ++It)
      if (Reached.insert(It->second).second) Todo.push_back(It->second);
  }
  std::vector<std::string> Unfed;
  for (TEnd& E : Ends)
    if (!Reached.contains(E.Component->Name())) {
      E.Unfed = true;
      Unfed.push_back(E.Component->Name());
    }
  if (Unfed.size() == Ends.size())
    throw EDesignError("no source of the form leads to any of its ends (" + JoinNames(Unfed) +
                       "): connect a source's output to the chain that feeds one");
  for (const TSource& S : Sources) {
    std::vector<std::string> Line{Describe(Root, S.Component)};
    std::vector<std::string> Frontier{S.Component->Name()};
    for (int Depth = 0; Depth < 64 && !Frontier.empty(); ++Depth) {
      std::vector<std::string> Next;
      for (const TConnection& L : Links)
        if (std::find(Frontier.begin(), Frontier.end(), L.SourceComponent) != Frontier.end())
          Next.push_back(L.SinkComponent);
      if (Next.empty()) break;
      std::string Step;
      for (const std::string& N : Next) Step += (Step.empty() ? "" : " + ") + Describe(Root, Form.Find(N));
      Line.push_back(Step);
      Frontier = Next;
    }
    std::string Text;
    for (const std::string& P : Line) Text += (Text.empty() ? "" : " -> ") + P;
    if (Line.size() == 1) Text += " (connected to nothing)";
    Report.Plan.push_back(Text);
  }
  for (const TEnd& E : Ends)
    if (E.Unfed)
      Report.Plan.push_back(Describe(Root, E.Component) +
                            " can never receive anything: no source leads to it");
}

TFormRun::TFormRun(TFormDocument& Form, const TRunOptions& Options) : F(std::make_unique<TImpl>(Form, Options)) {
  F->Collect();
  F->MakePlan();
}

TFormRun::~TFormRun() {
  if (!F->Started || F->Finished) return;
  for (TSource& S : F->Sources) {
    try {
      S.Stop();
    } catch (...) {
      // A destructor cannot report; Finish is where a stop's failure is seen.
    }
  }
}

const std::vector<std::string>& TFormRun::Plan() const noexcept { return F->Report.Plan; }

std::chrono::milliseconds TFormRun::PacedLength() const noexcept {
  double Longest = 0.0;
  for (const TSource& S : F->Sources) Longest = std::max(Longest, S.PacedSeconds);
  // Past a day the run is the timeout's, not the signal's.
  return std::chrono::milliseconds(
      static_cast<long long>(std::ceil(std::min(Longest, 86400.0) * 1000.0)));
}

void TFormRun::Start() {
  F->Started = true;
  // A paced source takes its signal's length: the timeout is a margin past it.
  F->Deadline = std::chrono::steady_clock::now() + PacedLength() + F->Options.Timeout;
  for (TSource& S : F->Sources) {
    try {
      S.Start();
    } catch (const std::exception& E) {
      F->Failed = S.Component->Name() + " could not start: " + E.what();
      return;
    }
  }
}

bool TFormRun::Done() {
  if (!F->Failed.empty()) return true;
  F->AllStopped = true;
  for (const TEnd& E : F->Ends) F->AllStopped = (E.Unfed || E.Stopped()) && F->AllStopped;
  F->NoteErrors();
  return F->AllStopped || !F->Failed.empty() || std::chrono::steady_clock::now() >= F->Deadline;
}

TRunReport TFormRun::Finish() {
  F->Finished = true;
  for (TSource& S : F->Sources) S.Stop();
  F->NoteErrors();
  TRunReport& Report = F->Report;
  TComponent* Root = F->Form.Root();
  for (const TSource& S : F->Sources) Report.Results.push_back(S.Component->Name() + ": " + S.Sent());
  for (const TEnd& E : F->Ends)
    Report.Results.push_back(E.Component->Name() + ": " + E.Received() + (E.Unfed ? " (nothing feeds it)" : ""));
  // What each bounded main-thread queue held at most, and what its bound
  // did (a form without bounds reports as it always did).
  for (int I = 0; I < Root->ComponentCount(); ++I)
    if (auto* Q = dynamic_cast<IVNQueueOwner*>(Root->Components(I));
        Q != nullptr && Q->OwnedQueue()->Bound().Bounded())
      Report.Results.push_back(Root->Components(I)->Name() + "'s main-thread queue: " +
                               VNQueueSummary(*Q->OwnedQueue()));
  if (std::string H = HandlerSummary(Root); !H.empty()) Report.Results.push_back(H);
  if (TComponentClass RootClass = Root->ClassType(); RootClass != DesignFormClass())
    for (const TMethodInfo& M : RootClass->OwnMethods())
      if (long long N = DeclaredMethodCalls(RootClass, M.Name); N > 0)
        Report.Results.push_back(std::string(M.Name) + " (a stand-in of " + RootClass->ClassName() +
                                 "'s method) ran " + std::to_string(N) + " times");

  if (!F->Failed.empty()) {
    Report.StopReason = F->Failed;
  } else if (F->AllStopped) {
    std::vector<std::string> Unfed;
    for (const TEnd& E : F->Ends)
      if (E.Unfed) Unfed.push_back(E.Component->Name());
    Report.StopReason = Unfed.empty() ? "every end saw the stream stop"
                                      : "every end a source feeds saw the stream stop; never fed: " + JoinNames(Unfed);
    Report.Ok = true;
  } else {
    Report.StopReason = "the timeout of " + std::to_string(F->Options.Timeout.count()) + " ms";
    if (const auto Paced = PacedLength(); Paced.count() > 0)
      Report.StopReason +=
          " after the " + std::to_string(Paced.count()) + " ms of real-time signal";
    Report.StopReason += " passed before every end saw the stream stop";
    std::vector<std::string> Endless;
    for (const TSource& S : F->Sources)
      if (S.Endless) Endless.push_back(S.Component->Name() + " (" + S.EndlessWhy + ")");
    if (!Endless.empty()) Report.StopReason += "; endless sources: " + JoinNames(Endless);
  }
  return Report;
}

TRunReport RunForm(TFormDocument& Form, const TRunOptions& Options,
                   const std::function<void(const std::vector<std::string>&)>& OnPlan) {
  TFormRun Run(Form, Options);
  if (OnPlan) OnPlan(Run.Plan());
  Run.Start();
  while (!Run.Done()) Application->HandleMessageFor(std::chrono::milliseconds(10));
  return Run.Finish();
}

}  // namespace Designer
