#include "FormPlot.h"

#include <cstdio>
#include <set>

#include "kavrin/KVPin.h"

namespace Designer {

namespace {

TKVPin* PinOf(const TFormDocument& Form, const std::string& Component, const std::string& Pin) {
  TComponent* C = Form.Find(Component);
  const TPropInfo* P = C->ClassType()->FindProperty(Pin);
  if (P == nullptr) throw EDesignError(Component + " has no pin " + Pin);
  return dynamic_cast<TKVPin*>(std::get<TObject*>(GetPropValue(C, *P)));
}

}  // namespace

TFormPlot::TFormPlot(const TFormDocument& Form, bool Spectrum) {
  // Where the chain begins and ends, by its connections: a source feeds
  // others and is fed by none; an end is fed and feeds none.
  const std::vector<TConnection> Links = Form.Connections();
  std::set<std::string> Feeds, Fed;
  for (const TConnection& L : Links) {
    Feeds.insert(L.SourceComponent);
    Fed.insert(L.SinkComponent);
  }
  std::vector<std::string> Sources, Ends;
  for (TComponent* C : Form.Components()) {
    if (Feeds.count(C->Name()) && !Fed.count(C->Name())) Sources.push_back(C->Name());
    if (Fed.count(C->Name()) && !Feeds.count(C->Name())) Ends.push_back(C->Name());
    if (const TPropInfo* F = C->ClassType()->FindProperty("FileName");
        F != nullptr && F->Type->Kind == TTypeKind::tkString)
      if (const std::string Name = std::get<std::string>(GetPropValue(C, *F)); !Name.empty())
        FFiles.emplace_back(Name);
  }
  if (Sources.empty() || Ends.empty())
    throw EDesignError("the form has no chain to plot: no component feeds another" +
                       std::string(Links.empty() ? "" : " without being fed itself"));
  std::set<std::string> Tapped;
  for (const TConnection& L : Links)
    if (std::find(Sources.begin(), Sources.end(), L.SourceComponent) != Sources.end()) {
      const std::string From = L.SourceComponent + "." + L.SourcePin;
      if (!Tapped.insert(From).second) continue;
      FTaps.push_back(NewObject<SignalTap::TSignalTap>(nullptr, "Input: " + From, 48000.0, Spectrum));
      PinOf(Form, L.SourceComponent, L.SourcePin)->Connect(&FTaps.back()->InputPin);
    }
  // What reaches an end is what leaves the pin that feeds it.
  for (const TConnection& L : Links)
    if (std::find(Ends.begin(), Ends.end(), L.SinkComponent) != Ends.end()) {
      const std::string From = L.SourceComponent + "." + L.SourcePin;
      if (!Tapped.insert(From).second) continue;
      FTaps.push_back(NewObject<SignalTap::TSignalTap>(
          nullptr, "Output: " + From + " to " + L.SinkComponent, 48000.0, Spectrum));
      PinOf(Form, L.SourceComponent, L.SourcePin)->Connect(&FTaps.back()->InputPin);
    }
}

TFormPlot::~TFormPlot() {
  while (!FTaps.empty()) FTaps.pop_back();  // each tap's pin closes as it goes
}

std::vector<std::string> TFormPlot::Write(const std::filesystem::path& Output,
                                          const SignalPlot::TPlotOptions& Options) const {
  std::vector<SignalPlot::TTraceData> Traces;
  std::vector<std::string> Lines;
  std::int64_t Samples = 0, Blocks = 0;
  for (const auto& Tap : FTaps) {
    Traces.push_back(Tap->Snapshot());
    const SignalPlot::TTraceData& T = Traces.back();
    Samples += Tap->SampleBuffers();
    Blocks += Tap->BlockBuffers();
    char Line[256];
    std::snprintf(Line, sizeof Line, "%s: %lld frames, %d channel%s at %g Hz (%.3f s)",
                  T.Title.c_str(), static_cast<long long>(T.Frames), T.Channels,
                  T.Channels == 1 ? "" : "s", T.SampleRate, T.Seconds());
    Lines.push_back(Line);
    if (const std::string N = Tap->Note(); !N.empty()) Lines.back() += "; " + N;
  }
  if (Samples == 0)
    throw SignalPlot::ESignalPlotError(
        Blocks > 0 ? "nothing to plot: the chain carries data blocks, which have no waveform"
                   : "nothing to plot: no buffer passed the form's sources or ends");
  SignalPlot::WritePng(Output, Traces, Options);
  return Lines;
}

}  // namespace Designer
