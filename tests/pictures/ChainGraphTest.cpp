// The chain of a designed form as a graph: what BuildGraph reads off the
// form, what the DOT text says (read back with Graphviz's own parser),
// and the pictures Render draws.
#include <graphviz/cgraph.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <tuple>

#include "ChainGraph.h"
#include "DesignRoots.h"
#include "DesignerCore.h"
#include "TempDir.h"

namespace {

// A form designed with the designer's own commands, as vcldesigner runs them:
// a generator feeding a generic real component and, beside it, a second sink;
// the real component feeds the first sink; a block component stands alone.
class ChainGraphTest : public ::testing::Test {
 protected:
  ChainGraphTest()
      : Session({"VantorGenericBasicPkg"}),
        Form("chain.dfm", "Form1", Designer::DesignFormClass()) {
    Form.Add("TVNSineGenerator", "Gen1");
    Form.Add("TVNGenericReal", "Real1");
    Form.Add("TVNCollectingSink", "Sink1");
    Form.Add("TVNCollectingSink", "Sink2");
    Form.Add("TVNGenericFilter", "Blocks1");
    Form.SetProperty("Real1", "SynchronizeType", "stMainThreadFlagged");
    Form.Connect("Gen1.OutputPin", "Real1.InputPin");
    Form.Connect("Real1.OutputPin", "Sink1.InputPin");
    Form.Connect("Gen1.OutputPin", "Sink2.InputPin");
  }
  Designer::TPackageSession Session;
  Designer::TFormDocument Form;
};

using TEdgeSet = std::set<std::tuple<std::string, std::string, std::string, std::string>>;
const TEdgeSet DesignedEdges = {{"Gen1", "OutputPin", "Real1", "InputPin"},
                                {"Gen1", "OutputPin", "Sink2", "InputPin"},
                                {"Real1", "OutputPin", "Sink1", "InputPin"}};

TEST_F(ChainGraphTest, NodesCarryClassSynchronizeTypeAndPins) {
  const ChainGraph::TGraph G = ChainGraph::BuildGraph(Form);
  EXPECT_EQ(G.Name, "Form1");
  EXPECT_EQ(G.RootClass, "TDesignForm");
  ASSERT_EQ(G.Nodes.size(), 5u);
  std::vector<std::string> Names;
  for (const auto& N : G.Nodes) Names.push_back(N.Name);
  EXPECT_EQ(Names, (std::vector<std::string>{"Gen1", "Real1", "Sink1", "Sink2", "Blocks1"}));

  const ChainGraph::TNode* Real = G.FindNode("Real1");
  ASSERT_NE(Real, nullptr);
  EXPECT_EQ(Real->ClassName, "TVNGenericReal");
  EXPECT_EQ(Real->SynchronizeType, "stMainThreadFlagged");
  EXPECT_EQ(Real->InputPins, std::vector<std::string>{"InputPin"});
  EXPECT_EQ(Real->OutputPins, std::vector<std::string>{"OutputPin"});
  // A component set in no way still shows its SynchronizeType (the default).
  EXPECT_EQ(G.FindNode("Blocks1")->SynchronizeType, "stNone");
  // The framework's generator and sink have no SynchronizeType, and one pin each.
  const ChainGraph::TNode* Gen = G.FindNode("Gen1");
  EXPECT_EQ(Gen->SynchronizeType, "");
  EXPECT_TRUE(Gen->InputPins.empty());
  EXPECT_EQ(Gen->OutputPins, std::vector<std::string>{"OutputPin"});
  EXPECT_TRUE(G.FindNode("Sink1")->OutputPins.empty());
}

// A wave-file reader and a device input are sources: the input pin they
// inherit and never use is left out; the writer and the device output pass
// what they take on, so both of theirs stay.
TEST_F(ChainGraphTest, APinTheClassNeverUsesIsLeftOut) {
  Form.Add("TMVWaveFileReader", "Reader");
  Form.Add("TMVWaveFileWriter", "Writer");
  Form.Add("TMVAudioInput", "Mic");
  Form.Add("TMVAudioOutput", "Speaker");
  Form.Connect("Reader.OutputPin", "Writer.InputPin");
  Form.Connect("Mic.OutputPin", "Speaker.InputPin");
  const ChainGraph::TGraph G = ChainGraph::BuildGraph(Form);
  const std::vector<std::string> In{"InputPin"}, Out{"OutputPin"};
  for (const char* Source : {"Reader", "Mic"}) {
    EXPECT_TRUE(G.FindNode(Source)->InputPins.empty()) << Source;
    EXPECT_EQ(G.FindNode(Source)->OutputPins, Out) << Source;
  }
  for (const char* PassesOn : {"Writer", "Speaker"}) {
    EXPECT_EQ(G.FindNode(PassesOn)->InputPins, In) << PassesOn;
    EXPECT_EQ(G.FindNode(PassesOn)->OutputPins, Out) << PassesOn;
  }
}

TEST_F(ChainGraphTest, EdgesAreThePinConnections) {
  const ChainGraph::TGraph G = ChainGraph::BuildGraph(Form);
  TEdgeSet Edges;
  for (const auto& E : G.Edges) Edges.insert({E.FromNode, E.FromPin, E.ToNode, E.ToPin});
  EXPECT_EQ(G.Edges.size(), 3u);
  EXPECT_EQ(Edges, DesignedEdges);
}

// The DOT text parses back, with Graphviz's own reader, into the same nodes and
// the same port-to-port edges, and each node's label names class and mode.
TEST_F(ChainGraphTest, DotTextReadsBackAsTheSameGraph) {
  const std::string Dot = ChainGraph::ToDot(ChainGraph::BuildGraph(Form));
  Agraph_t* G = agmemread(Dot.c_str());
  ASSERT_NE(G, nullptr) << Dot;
  EXPECT_TRUE(agisdirected(G));
  EXPECT_EQ(agnnodes(G), 5);
  TEdgeSet Edges;
  for (Agnode_t* N = agfstnode(G); N != nullptr; N = agnxtnode(G, N)) {
    for (Agedge_t* E = agfstout(G, N); E != nullptr; E = agnxtout(G, E)) {
      std::string Tail = agget(E, const_cast<char*>("tailport")),
                  Head = agget(E, const_cast<char*>("headport"));
      Tail = Tail.substr(0, Tail.find(':'));
      Head = Head.substr(0, Head.find(':'));
      Edges.insert({agnameof(agtail(E)), Tail, agnameof(aghead(E)), Head});
    }
  }
  EXPECT_EQ(Edges, DesignedEdges);
  Agnode_t* Real = agnode(G, const_cast<char*>("Real1"), 0);
  ASSERT_NE(Real, nullptr);
  char* Label = agget(Real, const_cast<char*>("label"));
  EXPECT_TRUE(aghtmlstr(Label));
  const std::string L = Label;
  EXPECT_NE(L.find("TVNGenericReal"), std::string::npos) << L;
  EXPECT_NE(L.find("stMainThreadFlagged"), std::string::npos) << L;
  EXPECT_NE(L.find("PORT=\"InputPin\""), std::string::npos) << L;
  agclose(G);
}

std::uint32_t BigEndian(const std::vector<std::uint8_t>& D, std::size_t At) {
  return std::uint32_t(D.at(At)) << 24 | D.at(At + 1) << 16 | D.at(At + 2) << 8 | D.at(At + 3);
}

TEST_F(ChainGraphTest, PngIsAPictureOfTheLaidOutGraph) {
  const auto Png = ChainGraph::Render(ChainGraph::BuildGraph(Form), ChainGraph::TFormat::Png,
                                      ChainGraph::PalettePicture);
  ASSERT_GT(Png.size(), 24u);
  constexpr std::uint8_t Signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  EXPECT_TRUE(std::equal(std::begin(Signature), std::end(Signature), Png.begin()));
  // Five nodes side by side in three ranks: wider than tall, and not tiny.
  const std::uint32_t Width = BigEndian(Png, 16), Height = BigEndian(Png, 20);
  EXPECT_GT(Width, 400u);
  EXPECT_GT(Height, 100u);
  EXPECT_GT(Width, Height);
}

// Every node carries its class's palette picture, inline, so the SVG stands
// alone (the packages' bitmaps, and those drawn for the framework's
// components); the temporary pictures are gone.
TEST_F(ChainGraphTest, SvgCarriesThePaletteBitmapsInline) {
  // A temporary folder of the test's own, to see that the pictures leave it.
  const VNTest::TTempDir Tmp{"chaingraph_svg"};
  setenv("TMPDIR", Tmp.Path().c_str(), 1);
  const auto Bytes = ChainGraph::Render(ChainGraph::BuildGraph(Form), ChainGraph::TFormat::Svg,
                                        ChainGraph::PalettePicture);
  const std::string Svg(Bytes.begin(), Bytes.end());
  EXPECT_NE(Svg.find("<svg"), std::string::npos);
  std::size_t Images = 0;
  for (std::size_t At = Svg.find("<image"); At != std::string::npos;
       At = Svg.find("<image", At + 1))
    ++Images;
  EXPECT_EQ(Images, 5u) << "one for each of the five components";
  EXPECT_NE(Svg.find("xlink:href=\"data:image/png;base64,iVBORw0KGgo"), std::string::npos);
  EXPECT_EQ(Svg.find("chaingraph-"), std::string::npos) << "a temporary path leaked into the SVG";
  EXPECT_NE(Svg.find("stMainThreadFlagged"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_empty(Tmp.Path()));
  unsetenv("TMPDIR");
}

// One process draws many pictures (the designer redraws as the form
// changes): each drawing after the first lays its text out as well as the
// first did (under AddressSanitizer: reads nothing freed).
TEST_F(ChainGraphTest, DrawsAgainAndAgainInOneProcess) {
  const ChainGraph::TGraph Graph = ChainGraph::BuildGraph(Form);
  std::vector<std::uint8_t> First;
  for (int Round = 0; Round < 3; ++Round)
    for (const ChainGraph::TFormat Format : {ChainGraph::TFormat::Png, ChainGraph::TFormat::Svg}) {
      const auto Bytes = ChainGraph::Render(Graph, Format, ChainGraph::PalettePicture);
      ASSERT_FALSE(Bytes.empty()) << "round " << Round;
      if (Format != ChainGraph::TFormat::Png) continue;
      if (Round == 0) First = Bytes;
      EXPECT_EQ(Bytes, First) << "round " << Round;
    }
}

TEST(ChainGraphFormat, FromTheFileName) {
  EXPECT_EQ(ChainGraph::FormatOf("chain.svg"), ChainGraph::TFormat::Svg);
  EXPECT_EQ(ChainGraph::FormatOf("out/Chain.PNG"), ChainGraph::TFormat::Png);
  EXPECT_EQ(ChainGraph::FormatOf("chain.pdf"), std::nullopt);
  EXPECT_EQ(ChainGraph::FormatOf("svg"), std::nullopt);
}

}  // namespace
