// The Python module velmor: the pieces of libvelmor rendered into numpy arrays of float32 frames,
// shape (frames, 2), in -1 .. 1. Refusals of libvelmor (a piece, key, value or rate it does not
// take) raise ValueError with its message. The render calls let go of the interpreter's lock, so
// that pieces render side by side on Python threads; each Piece renders for one thread at a time.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "velmor.h"

namespace py = pybind11;

namespace {

using Frames = py::array_t<float>;

// Gives the text form that params_text and Piece::set both hand to the library. The bool test
// comes first because Python's str would turn True into "True", where "1" is wanted. A Python
// float goes through repr, whose digits read back as the same number, so 0.1 stays "0.1".
std::string value_text(const py::handle& v) {
    if (py::isinstance<py::bool_>(v)) return v.cast<bool>() ? "1" : "0";
    if (py::isinstance<py::float_>(v)) return py::repr(v).cast<std::string>();
    return py::str(v).cast<std::string>();
}

// The parameter file's text from what a caller gives: the text itself, or keys and values over
// the shipped ones.
std::optional<std::string> params_text(const std::string& piece, const py::object& params) {
    // None becomes an empty optional, which the Piece constructor passes on as a null pointer; an
    // empty str is still a text and is passed on as one.
    if (params.is_none()) return std::nullopt;
    if (py::isinstance<py::str>(params)) return params.cast<std::string>();
    if (!py::isinstance<py::dict>(params)) throw py::type_error("params: the file's text (str) or a dict of keys and values");
    const char* shipped = velmor_template(piece.c_str());
    if (!shipped) throw py::value_error("unknown piece \"" + piece + "\"");
    std::string text = shipped;
    // Changes are applied in the dict's order, each one prepared against the text the earlier ones
    // left. The first refused key or value throws, and since this runs before velmor_open, no
    // piece has been opened by then.
    for (const auto& [key, value] : params.cast<py::dict>()) {
        char error[1024];
        const std::string k = py::str(key).cast<std::string>(), v = value_text(value);
        velmor_change* c = velmor_prepare(piece.c_str(), text.c_str(), k.c_str(), v.c_str(), error, sizeof error);
        if (!c) throw py::value_error(error);
        // The string takes its own copy here, so the text no longer depends on the change freed
        // next.
        text = velmor_change_params(c);
        velmor_change_free(c);
    }
    return text;
}

// Lets unique_ptr end a piece through the library's own call. unique_ptr skips its deleter for
// null, so a failed open closes nothing.
struct Closer {
    void operator()(velmor_piece* p) const { velmor_close(p); }
};

// Interleaved frames as an array of shape (n, 2).
Frames to_array(const std::vector<float>& frames) {
    // Two floats make a frame: 6 floats give shape (3, 2). The array is row-major, so the
    // interleaved order can be copied straight in. Creating it needs the interpreter's lock.
    const py::ssize_t n = py::ssize_t(frames.size() / 2);
    Frames a({n, py::ssize_t(2)});
    std::copy(frames.begin(), frames.end(), a.mutable_data());
    return a;
}

// render, set and reset share one pattern: let go of the interpreter's lock, then take lock_, and
// keep any error as a plain string until both scopes have closed. Waiting for lock_ with the
// interpreter's lock still held could deadlock against a thread that holds lock_ and wants the
// interpreter back. Python objects are touched only outside that inner block.
class Piece {
public:
    Piece(const std::string& piece, std::uint32_t seed, const py::object& params, double rate) {
        const std::optional<std::string> text = params_text(piece, params);
        char error[1024];
        p_.reset(velmor_open(piece.c_str(), text ? text->c_str() : nullptr, seed, rate, error, sizeof error));
        if (!p_) throw py::value_error(error);
        rate_ = rate;
        seed_ = seed;
    }

    // Up to `frames` more frames: fewer in the call that reaches the piece's end, none after it.
    Frames render(long long frames) {
        // Tested before the cast to size_t, which would turn -1 into an enormous count.
        if (frames < 0) throw py::value_error("frames must be 0 or more");
        std::vector<float> out;
        std::string error;
        {
            py::gil_scoped_release free_interpreter;
            std::lock_guard<std::mutex> hold(lock_);
            error = render_into(out, std::size_t(frames));
        }
        if (!error.empty()) throw py::value_error(error);
        return to_array(out);
    }

    // A rebuild may take a while: the interpreter's lock is let go meanwhile too.
    void set(const std::string& key, const py::handle& value) {
        // Converted first, because reading a Python object needs the interpreter's lock.
        const std::string v = value_text(value);
        std::string error;
        {
            py::gil_scoped_release free_interpreter;
            std::lock_guard<std::mutex> hold(lock_);
            // The message is copied while lock_ is held, before another thread's call on this
            // piece can replace it.
            if (velmor_set(p_.get(), key.c_str(), v.c_str()) != 0) error = velmor_error(p_.get());
        }
        if (!error.empty()) throw py::value_error(error);
    }

    // Without a seed the piece restarts from the last one accepted: opened with 7, then reset(9),
    // a plain reset() uses 9. A refused reset leaves seed_ as it was.
    void reset(std::optional<std::uint32_t> seed) {
        std::string error;
        {
            py::gil_scoped_release free_interpreter;
            std::lock_guard<std::mutex> hold(lock_);
            if (velmor_reset(p_.get(), seed ? *seed : seed_) != 0)
                error = velmor_error(p_.get());
            else if (seed)
                seed_ = *seed;
        }
        if (!error.empty()) throw py::value_error(error);
    }

    std::string report() const { return velmor_report(p_.get()); }
    std::string params() const { return velmor_params(p_.get()); }
    double length() const { return velmor_length(p_.get()); }
    double rate() const { return rate_; }

private:
    // Expects lock_ to be held and returns an empty string on success. After an error, render
    // throws and the frames gathered so far are dropped.
    std::string render_into(std::vector<float>& out, std::size_t frames) {
        std::vector<float> left(VELMOR_MAX_FRAMES), right(VELMOR_MAX_FRAMES);
        // The reservation stops at 1048576 frames, since a whole-piece render asks for the largest
        // long long; beyond that the vector grows as needed.
        out.reserve(2 * std::min<std::size_t>(frames, std::size_t(1) << 20));
        for (std::size_t done = 0; done < frames;) {
            // Asking for 2 * VELMOR_MAX_FRAMES + 10 frames makes two full blocks and one of 10.
            const std::uint32_t ask = std::uint32_t(std::min<std::size_t>(frames - done, VELMOR_MAX_FRAMES));
            const long got = velmor_render(p_.get(), left.data(), right.data(), ask);
            if (got < 0) return velmor_error(p_.get());
            for (long i = 0; i < got; ++i) {
                out.push_back(left[std::size_t(i)]);
                out.push_back(right[std::size_t(i)]);
            }
            // A short block marks the piece's end; its frames are already in `out`.
            if (got < long(ask)) break;
            done += ask;
        }
        return {};
    }

    // Never null once the constructor has returned, so the methods use it unchecked.
    std::unique_ptr<velmor_piece, Closer> p_;
    std::mutex lock_;
    double rate_ = VELMOR_NATIVE_RATE;
    std::uint32_t seed_ = 1;
};

}  // namespace

PYBIND11_MODULE(velmor, m) {
    m.doc() = "Velmor's generative pieces, rendered into numpy arrays of float32 frames (frames, 2) in -1 .. 1.";

    m.def("pieces", [] {
        std::vector<std::string> names;
        for (std::size_t i = 0; i < velmor_piece_count(); ++i) names.emplace_back(velmor_piece_name(i));
        return names;
    }, "The names of the pieces.");

    m.def("template", [](const std::string& piece) {
        const char* t = velmor_template(piece.c_str());
        if (!t) throw py::value_error("unknown piece \"" + piece + "\"");
        return std::string(t);
    }, py::arg("piece"), "The piece's parameter file with every key, its meaning, range and shipped value.");

    py::class_<Piece>(m, "Piece", "A piece being rendered a call at a time.")
        .def(py::init<const std::string&, std::uint32_t, const py::object&, double>(), py::arg("piece"), py::kw_only(), py::arg("seed") = 1, py::arg("params") = py::none(),
             py::arg("rate") = 44100.0)
        .def("render", &Piece::render, py::arg("frames"),
             "The next frames, at most `frames`: fewer at the piece's end, none after it.")
        .def("set", &Piece::set, py::arg("key"), py::arg("value"),
             "Sets one value; a key that shapes the network starts the piece again.")
        .def("reset", &Piece::reset, py::arg("seed") = py::none(), "Starts the piece again, with a new seed if given.")
        .def_property_readonly("report", &Piece::report)
        .def_property_readonly("params", &Piece::params)
        .def_property_readonly("length", &Piece::length, "Seconds, or a negative value for a piece that ends by itself.")
        .def_property_readonly("rate", &Piece::rate);

    // Opens a piece of its own for a single render call and closes it on return. Without `seconds`
    // the request is the largest count there is, and the piece's first short block ends it.
    m.def("render", [](const std::string& piece, std::uint32_t seed, const py::object& params, double rate,
                       std::optional<double> seconds) {
        Piece p(piece, seed, params, rate);
        std::size_t frames = std::numeric_limits<long long>::max();
        if (seconds) {
            // Written as a negated comparison so that NaN, which fails every comparison, is
            // refused too.
            if (!(*seconds >= 0.0)) throw py::value_error("seconds must be 0 or more");
            // Rounds to the nearest frame: 0.5 seconds at 44100 give 22050 frames, and 0.00001
            // seconds give none, hence an array of shape (0, 2).
            frames = std::size_t(std::llround(*seconds * rate));
        }
        return p.render((long long)std::min<std::size_t>(frames, std::size_t(std::numeric_limits<long long>::max())));
    }, py::arg("piece"), py::kw_only(), py::arg("seed") = 1, py::arg("params") = py::none(), py::arg("rate") = 44100.0,
       py::arg("seconds") = py::none(),
       "The whole piece (or its first `seconds`) as an array of shape (frames, 2).");
}
