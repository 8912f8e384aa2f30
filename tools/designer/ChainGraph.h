// The chain of a loaded form as a graph: one node per component (its name,
// class and SynchronizeType, and its pins), one edge per pin connection, from
// a source pin to a sink pin. BuildGraph reads it off the component tree; ToDot
// writes it as a Graphviz graph; Render lays it out with Graphviz's library
// and draws it as SVG or PNG, with each class's palette bitmap on its node.
//
// The graph is a plain value: building it is the only step that touches the
// components. Graphviz keeps process-wide state, so ToDot and Render take a
// lock of their own and run one at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "BitmapView.h"
#include "DesignerCore.h"
#include "rtl/Classes.h"

namespace ChainGraph {

// Rendering failed: Graphviz refused the graph or the format, or the output
// cannot be written. The message says which.
class EChainGraphError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TNode {
  std::string Name;  // the component's name in the form
  std::string ClassName;
  TComponentClass Class = nullptr;
  std::string SynchronizeType;  // the value's name; empty for a class without one
  // The component's published pins, in property order.
  std::vector<std::string> InputPins;
  std::vector<std::string> OutputPins;
};

struct TEdge {
  std::string FromNode, FromPin;  // the source pin
  std::string ToNode, ToPin;      // the sink pin
  friend bool operator==(const TEdge&, const TEdge&) = default;
};

struct TGraph {
  std::string Name;  // the form's (the root component's) name
  std::string RootClass;
  std::vector<TNode> Nodes;  // the root's components, in creation order
  std::vector<TEdge> Edges;  // in the order of the sinks' components and pins

  const TNode* FindNode(const std::string& Name) const;
};

// Reads the form's components, their published pins and the connections
// between them (one leaving the form is left out), as the designer's queries
// give them. Thread: main (the form's). Locks: each pin's, for the moment it
// reports its source.
TGraph BuildGraph(const Designer::TFormDocument& Form);

// A node's picture, or nullopt for a node without one.
using TBitmapSource = std::function<std::optional<BitmapView::TImage>(const TNode&)>;
// The palette bitmap of the node's class (the RT_BITMAP resource the designer
// shows on its palette), its lower-left pixel's colour transparent; nullopt for a class whose
// module carries none, such as the framework's own generators and sinks. A bitmap that cannot be
// decoded raises EBitmapError. Thread: any.
std::optional<BitmapView::TImage> PalettePicture(const TNode& Node);

// The graph in the DOT language: a left-to-right digraph named after the
// form, each node an HTML-like table with a port per pin, each edge from
// "Node":"Pin" to "Node":"Pin". No pictures (a DOT file names its images by
// path, and these would be temporary). Thread: any. Locks: Graphviz's.
std::string ToDot(const TGraph& Graph);

enum class TFormat { Svg, Png };

// Lays the graph out (dot) and draws it. Each picture Bitmaps gives is
// written as a PNG into a temporary folder for Graphviz to place on its node
// (removed before return); an SVG carries the pictures inline as data URIs,
// so the file stands alone. Raises EChainGraphError. Thread: any. Locks:
// Graphviz's.
std::vector<std::uint8_t> Render(const TGraph& Graph, TFormat Format,
                                 const TBitmapSource& Bitmaps = {});
// The format a file name asks for (".svg" or ".png", any case), or nullopt.
std::optional<TFormat> FormatOf(const std::filesystem::path& Output);

}  // namespace ChainGraph
