// Writes the Turtle files of velmor.lv2 from libvelmor's list of pieces and the controls table:
// manifest.ttl naming a plugin for each piece, and PIECE.ttl with its ports, their ranges and the
// shipped defaults read from the piece's own template, and the piece's report and length at those
// values. A control whose key the piece's file lacks, or whose shipped value lies outside its
// range, stops the build here.
//   velmor_lv2_turtle BUNDLE_DIR BINARY
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "hosts/lv2/controls.hpp"
#include "hosts/lv2/uris.hpp"
#include "velmor.h"

namespace {

using namespace velmor::hosts;

// Both manifest.ttl and each piece's file begin with this whole list. A prefix used in any text
// written below has to be declared here, or the file does not parse as Turtle.
const char* prefixes =
    "@prefix atom: <http://lv2plug.in/ns/ext/atom#> .\n"
    "@prefix doap: <http://usefulinc.com/ns/doap#> .\n"
    "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
    "@prefix patch: <http://lv2plug.in/ns/ext/patch#> .\n"
    "@prefix rdf: <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .\n"
    "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
    "@prefix state: <http://lv2plug.in/ns/ext/state#> .\n"
    "@prefix urid: <http://lv2plug.in/ns/ext/urid#> .\n"
    "@prefix work: <http://lv2plug.in/ns/ext/worker#> .\n";

// A Turtle string of any text.
std::string quoted(const std::string& s) {
    std::string q = "\"";
    for (char c : s) {
        // A quote or backslash gets a backslash before it, so a"b is written "a\"b". A line break
        // becomes the two characters \n, since a Turtle string in single quote marks cannot span
        // lines.
        if (c == '\\' || c == '"') q += '\\';
        if (c == '\n') {
            q += "\\n";
            continue;
        }
        q += c;
    }
    return q + "\"";
}

// A Turtle decimal of a float port's number.
std::string decimal(float v) {
    // A control without words, so that entry_text gives 0 as a number and not as a word.
    const Control plain{"", "", 0.0f, 0.0f, ControlKind::number};
    std::string s = entry_text(plain, v);
    // Turtle reads a bare 2 as an integer; 2.0 makes it a decimal.
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
}

// Gives one port as a bracketed node, without the comma that joins it to the port before. The
// numbers come as finished text, since only the caller knows whether they are whole. Each line of
// `extra` must end in " ;", because the bracket closes right after it.
std::string control_port(std::uint32_t index, const char* symbol, const char* name, const std::string& minimum,
                         const std::string& maximum, const std::string& fallback, const std::string& extra) {
    std::ostringstream o;
    o << "[\n    a lv2:InputPort , lv2:ControlPort ;\n    lv2:index " << index << " ;\n    lv2:symbol \"" << symbol
      << "\" ;\n    lv2:name " << quoted(name) << " ;\n    lv2:default " << fallback << " ;\n    lv2:minimum "
      << minimum << " ;\n    lv2:maximum " << maximum << " ;\n"
      << extra << "]";
    return o.str();
}

// Adds the piece to the manifest and writes its own file. False if the piece does not open, a key
// does not fit or the file cannot be opened. A misfit does not end the work, so one run reports
// them all.
bool write_piece(std::size_t i, const std::string& dir, const std::string& binary, std::ostream& manifest) {
    const char* name = velmor_piece_name(i);
    char error[512];
    velmor_piece* p = velmor_open(name, nullptr, 1, VELMOR_NATIVE_RATE, error, sizeof error);
    if (!p) {
        std::cerr << name << ": " << error << "\n";
        return false;
    }
    const std::string text = velmor_params(p);
    const std::string uri = plugin_uri(name);
    // The URI comes from the same plugin_uri that the plugin's descriptors use; a host finds the
    // plugin in the binary by that match.
    manifest << "<" << uri << ">\n    a lv2:Plugin , lv2:GeneratorPlugin ;\n    lv2:binary <" << binary << "> ;\n    rdfs:seeAlso <" << name
             << ".ttl> .\n\n";

    std::ostringstream doc;
    doc << velmor_piece_description(i) << ". The values are those of its parameter file ("
        << velmor_piece_file_name(i) << "), the ports named by its keys. ";
    // A negative length stands for a piece whose end is not known beforehand.
    const double length = velmor_length(p);
    if (length >= 0)
        doc << "At the shipped values it lasts " << length << " s (the duration port); ";
    else
        doc << "At the shipped values it plays until it ends by itself; ";
    doc << "after its end the plugin plays silence, or starts again when loop is on. A new seed or restart "
           "starts it again from its beginning. Ports that set the network up again keep the old one playing "
           "until the new one is ready.";
    const std::string report = velmor_report(p);
    if (!report.empty()) doc << "\n\nThe network at the shipped values and seed 1:\n" << report;

    std::ostringstream ports;
    // The indexes 0 and 1 are written out here and must stay equal to out_left and out_right,
    // which connect_port goes by. Each later port brings its own leading comma.
    ports << "[\n    a lv2:OutputPort , lv2:AudioPort ;\n    lv2:index 0 ;\n    lv2:symbol \"out_left\" ;\n"
             "    lv2:name \"Left\" ;\n]" << " , [\n    a lv2:OutputPort , lv2:AudioPort ;\n    lv2:index 1 ;\n"
             "    lv2:symbol \"out_right\" ;\n    lv2:name \"Right\" ;\n]";
    // The default 1 equals the seed a new plugin instance opens its piece with, so an untouched
    // port asks for no restart.
    ports << " , " << control_port(seed_port, "seed", "Seed", "0", std::to_string(max_seed), "1",
                                    "    lv2:portProperty lv2:integer ;\n    rdfs:comment \"The seed of the piece's "
                                    "random choices; a new one starts the piece again.\" ;\n");
    // The plugin acts on the step from off to on; a port left on does not restart the piece again.
    ports << " , " << control_port(restart_port, "restart", "Restart", "0", "1", "0",
                                    "    lv2:portProperty lv2:toggled ;\n    rdfs:comment \"Turned on: the piece "
                                    "starts again from its beginning with the current values and seed.\" ;\n");
    ports << " , " << control_port(loop_port, "loop", "Loop", "0", "1", "0",
                                    "    lv2:portProperty lv2:toggled ;\n    rdfs:comment \"On: at its end the "
                                    "piece starts again; off: silence.\" ;\n");
    const std::span<const Control> controls = controls_of(name);
    bool ok = true;
    for (std::size_t k = 0; k < controls.size(); ++k) {
        const Control& c = controls[k];
        const int rebuilds = velmor_needs_rebuild(p, c.key);
        const auto entry = entry_of(text, c.key);
        const auto shipped = entry ? port_value(c, *entry) : std::nullopt;
        // The table's `rebuilds` must also agree with the library's answer. The test for a missing
        // value comes before the range tests, which read it. Both ends of the range are allowed:
        // with 0 to 1, a shipped 1 passes and 1.5 does not.
        if (rebuilds < 0 || !shipped || *shipped < c.minimum || *shipped > c.maximum || (rebuilds == 1) != c.rebuilds) {
            std::cerr << name << ": the control " << c.key << " does not fit the piece's file\n";
            ok = false;
            continue;
        }
        std::string extra;
        const bool whole = c.kind != ControlKind::number;
        if (whole) extra += "    lv2:portProperty lv2:integer ;\n";
        if (c.kind == ControlKind::choice) extra += "    lv2:portProperty lv2:enumeration ;\n";
        // A choice's word stands at its index, so the third gets the value 2. A plain number's
        // single word stands at 0.0.
        for (std::size_t w = 0; w < c.words.size(); ++w)
            extra += "    lv2:scalePoint [ rdfs:label " + quoted(c.words[w]) + " ; rdf:value " +
                     (whole ? std::to_string(w) : decimal(0.0f)) + " ] ;\n";
        // A negative answer was turned away above, so here nonzero means a rebuild.
        extra += std::string("    rdfs:comment \"") +
                 (rebuilds ? "A change sets the piece up again from its beginning.\" ;\n" : "Heard in play.\" ;\n");
        // For a whole kind 3 is written "3", and any fraction would be cut off; for a number it is
        // "3.0".
        const auto number = [&](float v) { return whole ? std::to_string(long(v)) : decimal(v); };
        // The first control gets index 5, after the two outputs, seed, restart and loop.
        // connect_port subtracts the same first_control, so the table's order is the port order.
        ports << " , "
              << control_port(std::uint32_t(first_control + k), c.key, c.label, number(c.minimum), number(c.maximum),
                              number(*shipped), extra);
    }
    // The keys whose value is a file: parameters set through the control port after the others.
    std::string parameters, writable;
    const std::span<const char* const> paths = path_keys_of(name);
    for (const char* key : paths) {
        if (velmor_needs_rebuild(p, key) < 0) {
            std::cerr << name << ": the path key " << key << " is not in the piece's file\n";
            ok = false;
        }
        const auto entry = entry_of(text, key);
        // Each parameter is a statement of its own, outside the plugin's. Its URI must come from
        // parameter_uri, as instantiate maps the same one to recognise the key in a message.
        parameters += "<" + parameter_uri(name, key) + ">\n    a lv2:Parameter ;\n    rdfs:label " + quoted(key) +
                      " ;\n    rdfs:comment " +
                      quoted(std::string("A sound file's path (the file's ") + key + ", shipped as " +
                             (entry ? *entry : std::string("nothing")) + "); a change sets the piece up again.") +
                      " ;\n    rdfs:range atom:Path .\n\n";
        writable += std::string(writable.empty() ? "" : " , ") + "<" + parameter_uri(name, key) + ">";
    }
    // Present only with path keys, and right after the last control: with three controls at 5 to 7
    // it is port 8, where connect_port expects it.
    if (!paths.empty())
        ports << " , [\n    a lv2:InputPort , atom:AtomPort ;\n    atom:bufferType atom:Sequence ;\n"
                 "    atom:supports patch:Message ;\n    lv2:designation lv2:control ;\n    lv2:index "
              << first_control + controls.size()
              << " ;\n    lv2:symbol \"control\" ;\n    lv2:name \"Control\" ;\n]";
    velmor_close(p);

    // The directory must exist already, as opening a file does not create it.
    std::ofstream out(dir + "/" + name + ".ttl");
    out << prefixes << "\n" << parameters << "<" << uri << ">\n    a lv2:Plugin , lv2:GeneratorPlugin , doap:Project ;\n"
        << "    doap:name " << quoted(std::string("Velmor ") + name) << " ;\n"
        << "    lv2:requiredFeature urid:map , work:schedule ;\n"
        << "    lv2:optionalFeature lv2:hardRTCapable ;\n"
        << "    lv2:extensionData work:interface , state:interface ;\n"
        << (writable.empty() ? "" : "    patch:writable " + writable + " ;\n")
        << "    rdfs:comment " << quoted(doc.str()) << " ;\n"
        << "    lv2:port " << ports.str() << " .\n";
    return ok && bool(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: velmor_lv2_turtle BUNDLE_DIR BINARY\n";
        return 2;
    }
    const std::string dir = argv[1], binary = argv[2];
    std::ostringstream manifest;
    manifest << prefixes << "\n";
    bool ok = true;
    // write_piece stands left of the && so that it runs for the remaining pieces even after one
    // has failed.
    for (std::size_t i = 0; i < velmor_piece_count(); ++i) ok = write_piece(i, dir, binary, manifest) && ok;
    std::ofstream out(dir + "/manifest.ttl");
    out << manifest.str();
    // The manifest is written even after a failure; it is the exit code 1 that stops the build.
    return ok && out ? 0 : 1;
}
