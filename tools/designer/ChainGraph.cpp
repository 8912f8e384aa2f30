#include "ChainGraph.h"

#include <glib.h>
#include <graphviz/cgraph.h>
#include <graphviz/gvc.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "DesignPackages.h"
#include "rtl/Resources.h"

namespace ChainGraph {

namespace {

// Graphviz's context, its plugin tables and its string pools are global.
std::mutex& GraphvizLock() {
  static std::mutex M;
  return M;
}

std::string Html(const std::string& Text) {
  std::string R;
  for (char C : Text) {
    switch (C) {
      case '&':
        R += "&amp;";
        break;
      case '<':
        R += "&lt;";
        break;
      case '>':
        R += "&gt;";
        break;
      case '"':
        R += "&quot;";
        break;
      default:
        R += C;
    }
  }
  return R;
}

// A pin's cell, a port named after the pin; an empty cell where a side has
// fewer pins than the other.
std::string PinCell(const std::vector<std::string>& Pins, std::size_t Index, const char* Colour,
                    const char* Align) {
  if (Index >= Pins.size()) return "<TD BORDER=\"0\"></TD>";
  const std::string P = Html(Pins[Index]);
  return "<TD PORT=\"" + P + "\" BORDER=\"1\" BGCOLOR=\"" + Colour + "\" ALIGN=\"" + Align +
         "\"><FONT POINT-SIZE=\"9\">" + P + "</FONT></TD>";
}

// The component on top (bitmap, name, class, SynchronizeType), its pins
// below: inputs on the left, where edges come in, outputs on the right.
std::string NodeLabel(const TNode& N, const std::string& Image) {
  std::string R =
      "<TABLE BORDER=\"1\" CELLBORDER=\"0\" CELLSPACING=\"0\" CELLPADDING=\"3\" "
      "BGCOLOR=\"#f7f7f2\">";
  if (!Image.empty()) R += "<TR><TD COLSPAN=\"2\"><IMG SRC=\"" + Html(Image) + "\"/></TD></TR>";
  R += "<TR><TD COLSPAN=\"2\"><B>" + Html(N.Name) + "</B></TD></TR><TR><TD COLSPAN=\"2\">" +
       Html(N.ClassName) + "</TD></TR>";
  if (!N.SynchronizeType.empty())
    R += "<TR><TD COLSPAN=\"2\"><FONT POINT-SIZE=\"10\" COLOR=\"#1f4e9c\">" +
         Html(N.SynchronizeType) + "</FONT></TD></TR>";
  for (std::size_t I = 0; I < std::max(N.InputPins.size(), N.OutputPins.size()); ++I)
    R += "<TR>" + PinCell(N.InputPins, I, "#d8e6f5", "LEFT") +
         PinCell(N.OutputPins, I, "#f5e3cf", "RIGHT") + "</TR>";
  return R + "</TABLE>";
}

struct TGraphCloser {
  void operator()(Agraph_t* G) const { agclose(G); }
};
using TAgraph = std::unique_ptr<Agraph_t, TGraphCloser>;

char* C(const std::string& S) {
  return const_cast<char*>(S.c_str());
}
char* C(const char* S) {
  return const_cast<char*>(S);
}

void Set(void* Obj, const char* Name, const std::string& Value) {
  agsafeset(Obj, C(Name), C(Value), C(""));
}

// The graph in cgraph's form. Images: the picture file of each node that has one.
TAgraph MakeAgraph(const TGraph& Graph, const std::map<std::string, std::string>& Images) {
  const std::string Name = Graph.Name.empty() ? "Form" : Graph.Name;
  TAgraph G(agopen(C(Name), Agdirected, nullptr));
  if (!G) throw EChainGraphError("Graphviz cannot create the graph of " + Name);
  Agraph_t* Raw = G.get();
  Set(Raw, "rankdir", "LR");
  Set(Raw, "label", Graph.Name + ": " + Graph.RootClass);
  Set(Raw, "labelloc", "t");
  Set(Raw, "fontname", "Helvetica");
  Set(Raw, "nodesep", "0.4");
  agattr(Raw, AGNODE, C("shape"), C("plaintext"));
  agattr(Raw, AGNODE, C("fontname"), C("Helvetica"));
  agattr(Raw, AGEDGE, C("color"), C("#555555"));
  std::map<std::string, Agnode_t*> Nodes;
  for (const TNode& N : Graph.Nodes) {
    Agnode_t* A = agnode(Raw, C(N.Name), 1);
    Nodes[N.Name] = A;
    const auto Image = Images.find(N.Name);
    char* Label =
        agstrdup_html(Raw, C(NodeLabel(N, Image == Images.end() ? std::string() : Image->second)));
    // agsafeset keeps the HTML mark of the pooled string while Label holds it.
    agsafeset(A, C("label"), Label, C(""));
    agstrfree(Raw, Label);
  }
  for (const TEdge& E : Graph.Edges) {
    Agedge_t* A = agedge(Raw, Nodes.at(E.FromNode), Nodes.at(E.ToNode), nullptr, 1);
    Set(A, "tailport", E.FromPin + ":e");
    Set(A, "headport", E.ToPin + ":w");
  }
  return G;
}

// A temporary folder, removed with what it holds when the object goes.
class TTempDir {
 public:
  TTempDir() {
    std::string Pattern = (std::filesystem::temp_directory_path() / "chaingraph-XXXXXX").string();
    if (mkdtemp(Pattern.data()) == nullptr)
      throw EChainGraphError("cannot create a temporary folder for the node pictures in " +
                             std::filesystem::temp_directory_path().string());
    FPath = Pattern;
  }
  ~TTempDir() {
    std::error_code Ignored;
    std::filesystem::remove_all(FPath, Ignored);
  }
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  const std::filesystem::path& Path() const { return FPath; }

 private:
  std::filesystem::path FPath;
};

// Palette bitmaps are small (24 x 24); doubled, pixel for pixel, they read
// well beside 14-point text and stay crisp.
BitmapView::TImage Doubled(const BitmapView::TImage& In) {
  BitmapView::TImage Out;
  Out.Width = In.Width * 2;
  Out.Height = In.Height * 2;
  Out.Pixels.resize(static_cast<std::size_t>(Out.Width) * Out.Height);
  for (int Y = 0; Y < Out.Height; ++Y)
    for (int X = 0; X < Out.Width; ++X)
      Out.Pixels[static_cast<std::size_t>(Y) * Out.Width + X] = In.At(X / 2, Y / 2);
  return Out;
}

void ReplaceAll(std::string& Text, const std::string& From, const std::string& To) {
  for (std::size_t At = Text.find(From); At != std::string::npos;
       At = Text.find(From, At + To.size()))
    Text.replace(At, From.size(), To);
}

struct TGvcFree {
  void operator()(GVC_t* G) const { gvFreeContext(G); }
};

// One context for the process, used under GraphvizLock: the text layout
// plugin caches font data across contexts, so a second context would read
// what freeing the first one released.
GVC_t* GraphvizContext() {
  static const std::unique_ptr<GVC_t, TGvcFree> Gvc(gvContext());
  if (!Gvc) throw EChainGraphError("Graphviz cannot create its context");
  return Gvc.get();
}

}  // namespace

const TNode* TGraph::FindNode(const std::string& NodeName) const {
  for (const TNode& N : Nodes)
    if (N.Name == NodeName) return &N;
  return nullptr;
}

TGraph BuildGraph(const Designer::TFormDocument& Form) {
  TGraph G;
  TComponent* Root = Form.Root();
  G.Name = Root->Name();
  G.RootClass = Root->ClassName();
  for (TComponent* C : Form.Components()) {
    TNode N;
    N.Name = C->Name();
    N.ClassName = C->ClassName();
    N.Class = C->ClassType();
    for (const Designer::TPropertyView& P : Designer::Properties(Root, C))
      if (P.Name == "SynchronizeType" && P.Kind == TTypeKind::tkEnumeration)
        N.SynchronizeType = P.Value;
    G.Nodes.push_back(std::move(N));
  }
  const std::vector<Designer::TConnection> Connections = Form.Connections();
  for (const Designer::TPinView& P : Form.Pins()) {
    // A pin the class never uses (a reader's InputPin) only while unconnected.
    const bool Connected = std::any_of(Connections.begin(), Connections.end(), [&](const auto& C) {
      return (C.SourceComponent == P.Component && C.SourcePin == P.Pin) ||
             (C.SinkComponent == P.Component && C.SinkPin == P.Pin);
    });
    if (!Connected && Designer::PinUnused(*Form.Find(P.Component), P.Pin)) continue;
    for (TNode& N : G.Nodes)
      if (N.Name == P.Component) (P.Source ? N.OutputPins : N.InputPins).push_back(P.Pin);
  }
  for (const Designer::TConnection& C : Connections)
    G.Edges.push_back({C.SourceComponent, C.SourcePin, C.SinkComponent, C.SinkPin});
  return G;
}

std::string ToDot(const TGraph& Graph) {
  std::lock_guard Hold(GraphvizLock());
  TAgraph G = MakeAgraph(Graph, {});
  char* Buffer = nullptr;
  std::size_t Size = 0;
  FILE* Out = open_memstream(&Buffer, &Size);
  if (Out == nullptr) throw EChainGraphError("cannot open a memory stream for the DOT text");
  const int Rc = agwrite(G.get(), Out);
  std::fclose(Out);
  std::string Text(Buffer, Size);
  std::free(Buffer);
  if (Rc != 0) throw EChainGraphError("Graphviz cannot write the graph of " + Graph.Name);
  return Text;
}

std::vector<std::uint8_t> Render(const TGraph& Graph, TFormat Format,
                                 const TBitmapSource& Bitmaps) {
  std::optional<TTempDir> Dir;
  std::map<std::string, std::string> Images;   // node -> picture file
  std::map<std::string, std::string> Written;  // class -> picture file
  if (Bitmaps) {
    for (const TNode& N : Graph.Nodes) {
      if (const auto W = Written.find(N.ClassName); W != Written.end()) {
        Images[N.Name] = W->second;
        continue;
      }
      const std::optional<BitmapView::TImage> Img = Bitmaps(N);
      if (!Img || Img->Width <= 0 || Img->Height <= 0) continue;
      if (!Dir) Dir.emplace();
      const std::string File = (Dir->Path() / (N.ClassName + ".png")).string();
      BitmapView::WriteFileBytes(File, BitmapView::EncodePng(Doubled(*Img)));
      Written[N.ClassName] = Images[N.Name] = File;
    }
  }
  std::lock_guard Hold(GraphvizLock());
  TAgraph G = MakeAgraph(Graph, Images);
  GVC_t* const Gvc = GraphvizContext();
  if (gvLayout(Gvc, G.get(), "dot") != 0)
    throw EChainGraphError("Graphviz cannot lay out the graph of " + Graph.Name);
  const char* Kind = Format == TFormat::Svg ? "svg" : "png";
  char* Data = nullptr;
  unsigned int Length = 0;
  const int Rc = gvRenderData(Gvc, G.get(), Kind, &Data, &Length);
  std::string Out = Rc == 0 && Data != nullptr ? std::string(Data, Length) : std::string();
  gvFreeRenderData(Data);
  gvFreeLayout(Gvc, G.get());
  if (Rc != 0 || Out.empty())
    throw EChainGraphError(std::string("Graphviz cannot draw ") + Kind +
                           " (is its cairo plugin installed?)");
  if (Format == TFormat::Svg) {
    for (const auto& [Class, File] : Written) {
      const auto Png = BitmapView::ReadFileBytes(File);
      gchar* B64 = g_base64_encode(Png.data(), Png.size());
      ReplaceAll(Out, "\"" + File + "\"", std::string("\"data:image/png;base64,") + B64 + "\"");
      g_free(B64);
    }
  }
  return {Out.begin(), Out.end()};
}

std::optional<BitmapView::TImage> PalettePicture(const TNode& Node) {
  if (Node.Class == nullptr) return std::nullopt;
  std::vector<Byte> Dib;
  try {
    Dib = Designer::PaletteBitmapOrDrawn(Node.Class);  // a framework class's is drawn
  } catch (const System::EResourceError&) {
    return std::nullopt;  // a package without a bitmap for the class
  }
  // As the palette shows it: the lower-left pixel's colour is transparent.
  return BitmapView::WithLowerLeftTransparent(BitmapView::ParseDib(Dib, Node.ClassName));
}

std::optional<TFormat> FormatOf(const std::filesystem::path& Output) {
  std::string Ext = Output.extension().string();
  std::transform(Ext.begin(), Ext.end(), Ext.begin(),
                 [](unsigned char Ch) { return static_cast<char>(std::tolower(Ch)); });
  if (Ext == ".svg") return TFormat::Svg;
  if (Ext == ".png") return TFormat::Png;
  return std::nullopt;
}

}  // namespace ChainGraph
