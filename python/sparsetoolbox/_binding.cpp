// SPDX-License-Identifier: BSD-3-Clause
// The package's one extension: the modules' gateways, called through the embedded host
// as a host calls them. numpy arrays become host arrays over their own memory, and the
// arrays a call returns become numpy arrays over theirs: nothing is copied either way.
// The Python layer (sparsetoolbox/_core.py) lays the arrays out; this file checks only
// what it needs to build a host array at all.
//
//   call(module, nlhs, inputs, threads) -> list of nlhs outputs
//     inputs   F-contiguous numpy arrays of at most 2 dimensions (float64, float32,
//              uint32), Python numbers (double scalars), str (a text), None (an empty
//              double array),
//              Cell objects or lists of arrays (cell arrays)
//     threads  the call's thread limit; 0 or less: TOOLBOX_THREADS, OMP_NUM_THREADS
//
// While the module works the interpreter's lock is released. On the main thread a
// Ctrl-C is caught for the call and answered through the host's interrupt flag; once the
// call has ended, the interrupt is handed back to Python, which raises KeyboardInterrupt.
// A host error raises CallError(identifier, text).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "embedded_host.h"
#include "parallel.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#define TOOLBOX_GATEWAY(name) void name##_gateway(int, mxArray*[], int, const mxArray*[]);
#include "gateways.inc"
#undef TOOLBOX_GATEWAY
}

namespace py = pybind11;

namespace {

const std::map<std::string, embedded_host::entry>& gateways()
{
    static const std::map<std::string, embedded_host::entry> table{
#define TOOLBOX_GATEWAY(name) {#name, &name##_gateway},
#include "gateways.inc"
#undef TOOLBOX_GATEWAY
    };
    return table;
}

// --- Ctrl-C -------------------------------------------------------------------------

std::atomic<int> sigint_seen{0};
thread_local bool watching_interrupt = false;
unsigned long main_thread_id = 0;

extern "C" void note_sigint(int) { sigint_seen.store(1); }

bool interrupt_pending() { return watching_interrupt && sigint_seen.load() != 0; }

// For one call on the main thread: SIGINT sets a flag that the module reads through the
// host's interrupt hook, instead of waiting for the interpreter, which cannot run its
// own handler while the call holds the thread. Where Python does not handle SIGINT
// (SIG_DFL, SIG_IGN), nothing changes.
class interrupt_watch {
public:
    interrupt_watch()
    {
        if (PyThread_get_thread_ident() != main_thread_id)
            return;
        struct sigaction mine;
        std::memset(&mine, 0, sizeof mine);
        mine.sa_handler = note_sigint;
        sigemptyset(&mine.sa_mask);
        if (sigaction(SIGINT, nullptr, &outer_) != 0 || outer_.sa_handler == SIG_DFL ||
            outer_.sa_handler == SIG_IGN)
            return;
        sigint_seen.store(0);
        if (sigaction(SIGINT, &mine, nullptr) != 0)
            return;
        installed_ = true;
        watching_interrupt = true;
        // A Ctrl-C that Python's handler took before this one was in place is answered
        // now, not after a call that could run for minutes.
        if (PyErr_CheckSignals() != 0) {
            restore();
            throw py::error_already_set();
        }
    }
    ~interrupt_watch() { restore(); }
    // Whether a Ctrl-C came during the call; asked once, after it.
    bool seen() const { return installed_ && sigint_seen.exchange(0) != 0; }

    interrupt_watch(const interrupt_watch&) = delete;
    interrupt_watch& operator=(const interrupt_watch&) = delete;

private:
    void restore()
    {
        if (!installed_)
            return;
        sigaction(SIGINT, &outer_, nullptr);
        watching_interrupt = false;
        installed_ = false;
    }

    struct sigaction outer_;
    bool installed_ = false;
};

// --- numpy to host ------------------------------------------------------------------

mxClassID class_of(const py::dtype& dtype)
{
    if (dtype.is(py::dtype::of<double>()) || (dtype.kind() == 'f' && dtype.itemsize() == 8))
        return mxDOUBLE_CLASS;
    if (dtype.kind() == 'f' && dtype.itemsize() == 4)
        return mxSINGLE_CLASS;
    if (dtype.kind() == 'u' && dtype.itemsize() == 4)
        return mxUINT32_CLASS;
    return mxUNKNOWN_CLASS;
}

// A host array over a numpy array's memory: a 2-d array is rows x columns, a 1-d one a
// column, a 0-d one 1x1.
embedded_host::array view_of(const py::array& a)
{
    const mxClassID cls = class_of(a.dtype());
    if (cls == mxUNKNOWN_CLASS)
        throw py::type_error("host arrays are float64, float32 or uint32, not " +
                             std::string(py::str(a.dtype())));
    if (a.dtype().byteorder() == '>')
        throw py::type_error("host arrays hold native byte order");
    if (a.ndim() > 2)
        throw py::type_error("host arrays have at most 2 dimensions, not " +
                             std::to_string(a.ndim()));
    if (!(a.flags() & py::array::f_style) && a.size() > 1)
        throw py::type_error("host arrays are column-major (F-contiguous)");
    const std::size_t rows = a.ndim() >= 1 ? static_cast<std::size_t>(a.shape(0)) : 1;
    const std::size_t cols = a.ndim() == 2 ? static_cast<std::size_t>(a.shape(1)) : 1;
    return embedded_host::make_view(cls, rows, cols, const_cast<void*>(a.data()));
}

// The trees of a forest as one host cell array, made once and passed to every call:
// the elements are views, and the numpy arrays are kept alive with it.
class cell {
public:
    explicit cell(const py::sequence& elements)
    {
        std::vector<embedded_host::array> views;
        for (py::handle e : elements) {
            if (!py::isinstance<py::array>(e))
                throw py::type_error("a cell holds numpy arrays");
            py::array a = py::reinterpret_borrow<py::array>(e);
            views.push_back(view_of(a));
            keep_.push_back(a);
        }
        const std::size_t count = views.size();
        host_ = embedded_host::make_cell(1, count, std::move(views));
    }
    const mxArray* host() const { return host_.get(); }
    std::size_t size() const { return keep_.size(); }

private:
    std::vector<py::array> keep_;
    embedded_host::array host_;
};

struct call_inputs {
    std::vector<embedded_host::array> made;
    std::vector<py::object> keep;
    std::vector<const mxArray*> handles;

    void add(py::handle value)
    {
        keep.push_back(py::reinterpret_borrow<py::object>(value));
        if (py::isinstance<cell>(value)) {
            handles.push_back(value.cast<const cell&>().host());
            return;
        }
        if (value.is_none()) {
            made.push_back(embedded_host::make_double(0, 0));
        } else if (py::isinstance<py::array>(value)) {
            made.push_back(view_of(py::reinterpret_borrow<py::array>(value)));
        } else if (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value)) {
            auto c = std::make_shared<cell>(py::reinterpret_borrow<py::sequence>(value));
            keep.push_back(py::cast(c));
            handles.push_back(c->host());
            return;
        } else if (py::isinstance<py::str>(value)) {
            made.push_back(embedded_host::array(mxCreateString(value.cast<std::string>().c_str())));
        } else if (py::isinstance<py::bool_>(value) || py::isinstance<py::int_>(value) ||
                   py::isinstance<py::float_>(value)) {
            made.push_back(embedded_host::make_scalar(value.cast<double>()));
        } else {
            throw py::type_error("no host array for a " +
                                 std::string(py::str(value.get_type().attr("__name__"))));
        }
        handles.push_back(made.back().get());
    }
};

// --- host to numpy ------------------------------------------------------------------

py::object to_numpy(embedded_host::array out)
{
    if (!out)
        return py::none();
    const mxClassID cls = mxGetClassID(out.get());
    py::dtype dtype = cls == mxDOUBLE_CLASS   ? py::dtype::of<double>()
                      : cls == mxSINGLE_CLASS ? py::dtype::of<float>()
                      : cls == mxUINT32_CLASS ? py::dtype::of<std::uint32_t>()
                                              : py::dtype();
    if (cls != mxDOUBLE_CLASS && cls != mxSINGLE_CLASS && cls != mxUINT32_CLASS)
        throw std::runtime_error("a module returned an array of class " +
                                 std::string(mxGetClassName(out.get())));
    const auto rows = static_cast<py::ssize_t>(mxGetM(out.get()));
    const auto cols = static_cast<py::ssize_t>(mxGetN(out.get()));
    void* data = mxGetData(out.get());
    if (data == nullptr) // an empty array
        return py::array(dtype, {rows, cols});
    const auto size = static_cast<py::ssize_t>(mxGetElementSize(out.get()));
    mxArray* owned = out.release();
    py::capsule owner(owned, [](void* a) { mxDestroyArray(static_cast<mxArray*>(a)); });
    return py::array(dtype, {rows, cols}, {size, size * rows}, data, owner);
}

PyObject* call_error_type = nullptr;

py::list call(const std::string& module, int nlhs, const py::sequence& inputs, int threads)
{
    const auto found = gateways().find(module);
    if (found == gateways().end())
        throw py::value_error("no module named " + module);
    call_inputs in;
    for (py::handle value : inputs)
        in.add(value);

    std::vector<embedded_host::array> outputs;
    std::string id, text;
    bool failed = false, no_memory = false, interrupted = false;
    {
        interrupt_watch watch;
        {
            py::gil_scoped_release unlocked;
            parallel::scoped_thread_cap cap(threads);
            try {
                outputs = embedded_host::call(found->second, nlhs, in.handles);
            } catch (const embedded_host::call_error& e) {
                failed = true;
                id = e.identifier();
                text = e.what();
            } catch (const std::bad_alloc&) {
                no_memory = true;
            }
        }
        interrupted = watch.seen();
    }
    if (interrupted) {
        outputs.clear();
        PyErr_SetInterrupt();
        if (PyErr_CheckSignals() != 0)
            throw py::error_already_set();
    }
    if (no_memory)
        throw std::bad_alloc();
    if (failed) {
        PyErr_SetObject(call_error_type, py::make_tuple(id, text).ptr());
        throw py::error_already_set();
    }
    py::list result;
    for (auto& out : outputs)
        result.append(to_numpy(std::move(out)));
    return result;
}

} // namespace

PYBIND11_MODULE(_binding, m)
{
    m.doc() = "The toolbox's module gateways, called through the embedded host.";
    main_thread_id = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    embedded_host::set_interrupt_hook(&interrupt_pending);

    static py::exception<void> call_error_class(m, "CallError");
    call_error_type = call_error_class.ptr();

    py::class_<cell, std::shared_ptr<cell>>(m, "Cell")
        .def(py::init<const py::sequence&>())
        .def("__len__", &cell::size);

    m.def("call", &call, py::arg("module"), py::arg("nlhs"), py::arg("inputs"), py::arg("threads") = 0);
    m.def("modules", [] {
        py::list names;
        for (const auto& g : gateways())
            names.append(g.first);
        return names;
    });
    m.def("cpus_available", &parallel::cpus_available);
    m.def("thread_limit", &parallel::thread_limit);
    // The limit that a call given `threads` works under (what call() sets for it).
    m.def("call_thread_limit", [](int threads) {
        parallel::scoped_thread_cap cap(threads);
        return parallel::thread_limit();
    });
    m.def("live_arrays", &embedded_host::live_arrays);
}
