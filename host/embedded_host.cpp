// SPDX-License-Identifier: BSD-3-Clause
#include "embedded_host.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace {

// Large blocks are asked to be backed by 2 MiB pages where the system offers them on
// request (Linux's transparent huge pages in "madvise" mode): the first write of a block
// from calloc then faults in one page of 2 MiB instead of 512 of 4 KiB. For the 40 MB of a
// lookup's leaves that is 4 ms instead of 27 on AMD Zen 1. The contents stay zero.
constexpr std::size_t large_page = std::size_t(2) << 20;

// Only whole 2 MiB pages that lie inside the block are advised, so memory next to it is never
// touched by the request.
void ask_for_large_pages(void* block, std::size_t bytes)
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // A block of 4 MiB or more holds at least one whole aligned page wherever it starts; a smaller
    // one may hold none.
    if (bytes < 2 * large_page)
        return;
    const auto start = reinterpret_cast<std::uintptr_t>(block);
    // The start is rounded up and the end down: a block of 5 MiB that starts at 3 MiB gives first
    // = 4 MiB and end = 8 MiB, two pages. madvise also requires a page-aligned start.
    const std::uintptr_t first = (start + large_page - 1) & ~std::uintptr_t(large_page - 1);
    const std::uintptr_t end = (start + bytes) & ~std::uintptr_t(large_page - 1);
    if (end > first)
        madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE); // advice only: errors ignored
#else
    (void)block;
    (void)bytes;
#endif
}

// Zero-filled element storage from calloc, double-aligned: a large block comes as
// untouched zero pages, so that creating a large output costs no time until the module
// writes it (a call stopped by Ctrl-C before then has not paid for filling it).
class zeroed_block {
public:
    zeroed_block() = default;
    // The block is the only owner of words_; a copy would free the same memory twice.
    zeroed_block(const zeroed_block&) = delete;
    zeroed_block& operator=(const zeroed_block&) = delete;
    ~zeroed_block() { std::free(words_); }

    void assign(std::size_t words)
    {
        // The members are reset before the new allocation, so that when calloc fails and this
        // throws, the block is left empty and its destructor frees nothing a second time.
        std::free(words_);
        words_ = nullptr;
        count_ = 0;
        if (words == 0)
            return;
        // words is not zero here, so a null result can only mean failure, which includes a byte
        // count too large for calloc.
        words_ = static_cast<double*>(std::calloc(words, sizeof(double)));
        if (words_ == nullptr)
            throw std::bad_alloc();
        ask_for_large_pages(words_, words * sizeof(double));
        count_ = words;
    }
    bool empty() const noexcept { return count_ == 0; }
    double* data() const noexcept { return words_; }
    double& operator[](std::size_t i) noexcept { return words_[i]; }

private:
    double* words_ = nullptr;
    std::size_t count_ = 0;
};

} // namespace

// One host array of any class. m and n are the reported size, and the storage need not match them:
// a sparse array holds nzmax values, a cell array holds handles in cells, and a view holds nothing
// of its own.
struct mxArray_tag {
    mxClassID cls = mxDOUBLE_CLASS;
    bool complex = false;
    bool sparse = false;
    std::size_t m = 0;
    std::size_t n = 0;
    // Element storage as doubles keeps every class suitably aligned; zero-filled.
    zeroed_block real;
    zeroed_block imag;
    // Owned handles, one per element, null until set; mxDestroyArray destroys them with the cell.
    std::vector<mxArray*> cells;
    // The data of a view (embedded_host::make_view): memory the maker owns, used in
    // place of real.
    void* external = nullptr;
};

namespace {

// Arrays alive over all threads: track() adds one, mxDestroyArray takes one away. Elements of a
// cell count as arrays of their own.
std::atomic<std::size_t> live_count{0};

// Arrays created during this thread's current call, in creation order; null outside a
// call. Calls on several threads at once each keep their own.
thread_local std::vector<mxArray*>* call_arrays = nullptr;

// A host serves a module on the thread that made the call only: the calls in progress
// on all threads, and how deep this thread is in calls of its own.
std::atomic<std::size_t> calls_running{0};
thread_local int call_depth = 0;
std::atomic<std::size_t> foreign_calls{0};
std::atomic<embedded_host::interrupt_hook> current_hook{nullptr};

// Bytes per element. Zero stands for a class without plain element storage: create() then
// allocates nothing, and mxCreateNumericMatrix and make_view refuse the class.
std::size_t element_size(mxClassID cls)
{
    switch (cls) {
    case mxDOUBLE_CLASS:
    case mxINT64_CLASS:
    case mxUINT64_CLASS:
        return 8;
    case mxSINGLE_CLASS:
    case mxINT32_CLASS:
    case mxUINT32_CLASS:
        return 4;
    case mxINT16_CLASS:
    case mxUINT16_CLASS:
    case mxCHAR_CLASS:
        return 2;
    case mxINT8_CLASS:
    case mxUINT8_CLASS:
    case mxLOGICAL_CLASS:
        return 1;
    default:
        return 0;
    }
}

// The test divides instead of multiplying, so it cannot overflow itself. A size that does not fit
// is reported as bad_alloc, like any other request too large for memory.
std::size_t checked_product(std::size_t a, std::size_t b)
{
    if (b != 0 && a > std::numeric_limits<std::size_t>::max() / b)
        throw std::bad_alloc();
    return a * b;
}

// Inside a call the array also joins that call's list, from which call() destroys whatever the
// entry neither returned, destroyed nor put in a cell.
mxArray* track(mxArray* a)
{
    ++live_count;
    if (call_arrays)
        call_arrays->push_back(a);
    return a;
}

// Takes an array off the current call's list once something else owns it or it is about to die, so
// that call() does not destroy it again. An array that is not on the list, such as an input made
// before the call, is left alone.
void untrack(const mxArray* a)
{
    if (!call_arrays)
        return;
    auto found = std::find(call_arrays->begin(), call_arrays->end(), a);
    if (found != call_arrays->end())
        call_arrays->erase(found);
}

mxArray* create(std::size_t m, std::size_t n, mxClassID cls, mxComplexity complexity)
{
    auto a = std::make_unique<mxArray_tag>();
    a->cls = cls;
    a->m = m;
    a->n = n;
    a->complex = complexity == mxCOMPLEX;
    std::size_t bytes = checked_product(checked_product(m, n), element_size(cls));
    // Rounds up to whole doubles: 3 x 1 singles are 12 bytes, so 1 + 1 = 2 words. Written this way
    // the rounding cannot overflow, as adding 7 to bytes first could.
    std::size_t words = bytes / sizeof(double) + (bytes % sizeof(double) != 0);
    a->real.assign(words);
    if (a->complex)
        a->imag.assign(words);
    return track(a.release());
}

std::size_t numel(const mxArray* a) { return a->m * a->n; }

} // namespace

extern "C" {

mxArray* mxCreateDoubleMatrix(mwSize m, mwSize n, mxComplexity complexity)
{
    embedded_host::note_host_call();
    return create(m, n, mxDOUBLE_CLASS, complexity);
}

mxArray* mxCreateDoubleScalar(double value)
{
    embedded_host::note_host_call();
    mxArray* a = create(1, 1, mxDOUBLE_CLASS, mxREAL);
    a->real[0] = value;
    return a;
}

mxArray* mxCreateNumericMatrix(mwSize m, mwSize n, mxClassID id, mxComplexity complexity)
{
    embedded_host::note_host_call();
    // Returns null, rather than throwing, for a class that is not numeric.
    if (element_size(id) == 0 || id == mxCHAR_CLASS || id == mxLOGICAL_CLASS)
        return nullptr;
    return create(m, n, id, complexity);
}

mxArray* mxCreateLogicalScalar(mxLogical value)
{
    embedded_host::note_host_call();
    mxArray* a = create(1, 1, mxLOGICAL_CLASS, mxREAL);
    *static_cast<unsigned char*>(mxGetData(a)) = value ? 1 : 0;
    return a;
}

mxArray* mxCreateString(const char* text)
{
    embedded_host::note_host_call();
    std::size_t length = std::strlen(text);
    mxArray* a = create(1, length, mxCHAR_CLASS, mxREAL);
    if (length != 0) {
        auto* chars = static_cast<mxChar*>(mxGetData(a));
        // Each byte goes through unsigned char, so that 0xE9 becomes 0x00E9 and is not
        // sign-extended to 0xFFE9 where char is signed. No terminating zero is stored; the length
        // is n.
        for (std::size_t i = 0; i < length; ++i)
            chars[i] = static_cast<unsigned char>(text[i]);
    }
    return a;
}

mxArray* mxCreateSparse(mwSize m, mwSize n, mwSize nzmax, mxComplexity complexity)
{
    embedded_host::note_host_call();
    // Only the properties the modules look at: class, sparsity and size. The nonzero
    // storage holds nzmax doubles.
    mxArray* a = create(nzmax, 1, mxDOUBLE_CLASS, complexity);
    // The size is set after the storage has been made, so mxGetNumberOfElements gives m * n while
    // the data holds nzmax values. Readers must not walk the data by the element count.
    a->m = m;
    a->n = n;
    a->sparse = true;
    return a;
}

mxArray* mxCreateCellMatrix(mwSize m, mwSize n)
{
    embedded_host::note_host_call();
    // Created as 0 x 0 because a cell has no element storage; its size and its null handles are
    // filled in afterwards.
    mxArray* a = create(0, 0, mxCELL_CLASS, mxREAL);
    a->m = m;
    a->n = n;
    a->cells.assign(checked_product(m, n), nullptr);
    return a;
}

// Destroys a cell's elements before the cell, to any depth. Null is accepted, which the recursion
// needs for elements that were never set.
void mxDestroyArray(mxArray* a)
{
    embedded_host::note_host_call();
    if (!a)
        return;
    for (mxArray* element : a->cells)
        mxDestroyArray(element);
    untrack(a);
    --live_count;
    delete a;
}

double* mxGetPr(const mxArray* a)
{
    embedded_host::note_host_call();
    return a->cls == mxDOUBLE_CLASS ? static_cast<double*>(mxGetData(a)) : nullptr;
}

// A view has no imaginary storage and is never complex, so it gives null here.
double* mxGetPi(const mxArray* a)
{
    embedded_host::note_host_call();
    if (a->cls != mxDOUBLE_CLASS || !a->complex || a->imag.empty())
        return nullptr;
    return a->imag.data();
}

void* mxGetData(const mxArray* a)
{
    embedded_host::note_host_call();
    // A view is tested first, since its own storage is empty and would read as no data. With no
    // elements the result is null whatever pointer the view was given.
    if (a->external != nullptr)
        return numel(a) == 0 ? nullptr : a->external;
    if (a->cls == mxCELL_CLASS || a->real.empty())
        return nullptr;
    return a->real.data();
}

std::size_t mxGetM(const mxArray* a)
{
    embedded_host::note_host_call();
    return a->m;
}
std::size_t mxGetN(const mxArray* a)
{
    embedded_host::note_host_call();
    return a->n;
}
std::size_t mxGetNumberOfElements(const mxArray* a)
{
    embedded_host::note_host_call();
    return numel(a);
}
// A cell holds one array handle per element.
std::size_t mxGetElementSize(const mxArray* a)
{
    embedded_host::note_host_call();
    return a->cls == mxCELL_CLASS ? sizeof(mxArray*) : element_size(a->cls);
}

double mxGetScalar(const mxArray* a)
{
    embedded_host::note_host_call();
    const void* data = mxGetData(a);
    // A sparse array may hold no stored value at all: its first element is then 0.
    if (numel(a) == 0 || data == nullptr)
        return 0.0;
    // The value is read in the array's own type and then widened to double; 64-bit integers beyond
    // 2^53 may be rounded.
    switch (a->cls) {
    case mxDOUBLE_CLASS:
        return *static_cast<const double*>(data);
    case mxSINGLE_CLASS:
        return *static_cast<const float*>(data);
    case mxLOGICAL_CLASS:
    case mxUINT8_CLASS:
        return *static_cast<const std::uint8_t*>(data);
    case mxINT8_CLASS:
        return *static_cast<const std::int8_t*>(data);
    case mxINT16_CLASS:
        return *static_cast<const std::int16_t*>(data);
    case mxUINT16_CLASS:
    case mxCHAR_CLASS:
        return *static_cast<const std::uint16_t*>(data);
    case mxINT32_CLASS:
        return *static_cast<const std::int32_t*>(data);
    case mxUINT32_CLASS:
        return *static_cast<const std::uint32_t*>(data);
    case mxINT64_CLASS:
        return static_cast<double>(*static_cast<const std::int64_t*>(data));
    case mxUINT64_CLASS:
        return static_cast<double>(*static_cast<const std::uint64_t*>(data));
    default:
        return 0.0;
    }
}

mxClassID mxGetClassID(const mxArray* a)
{
    embedded_host::note_host_call();
    return a->cls;
}

const char* mxGetClassName(const mxArray* a)
{
    embedded_host::note_host_call();
    // Indexed directly by the class ID, so the order must follow the values of mxClassID from 0
    // on.
    static const char* const names[] = {"unknown", "cell",  "struct", "logical", "char",   "void",
                                        "double",  "single", "int8",  "uint8",   "int16",  "uint16",
                                        "int32",   "uint32", "int64", "uint64",  "function"};
    return names[a->cls];
}

bool mxIsDouble(const mxArray* a)
{
    embedded_host::note_host_call();
    return a->cls == mxDOUBLE_CLASS;
}
bool mxIsSingle(const mxArray* a)
{
    embedded_host::note_host_call();
    return a->cls == mxSINGLE_CLASS;
}
bool mxIsCell(const mxArray* a)
{
    embedded_host::note_host_call();
    return a->cls == mxCELL_CLASS;
}
bool mxIsComplex(const mxArray* a)
{
    embedded_host::note_host_call();
    return a->complex;
}
bool mxIsSparse(const mxArray* a)
{
    embedded_host::note_host_call();
    return a->sparse;
}
bool mxIsLogical(const mxArray* a)
{
    embedded_host::note_host_call();
    return a->cls == mxLOGICAL_CLASS;
}

int mxGetString(const mxArray* a, char* buffer, mwSize length)
{
    embedded_host::note_host_call();
    // As the host's: at most length - 1 characters and a terminating zero; 1 for an array
    // that is not text or does not fit whole.
    if (length == 0)
        return 1;
    buffer[0] = '\0';
    if (a->cls != mxCHAR_CLASS)
        return 1;
    const std::size_t count = numel(a);
    const auto* chars = count == 0 ? nullptr : static_cast<const mxChar*>(mxGetData(a));
    // With "abc" and length 4 all three characters fit and the result is 0; with length 3 only
    // "ab" is copied, the buffer is still terminated, and the result is 1.
    const std::size_t copied = count < length ? count : length - 1;
    // Characters outside ASCII become '?', which does not count as a failure.
    for (std::size_t i = 0; i < copied; ++i)
        buffer[i] = chars[i] < 0x80 ? static_cast<char>(chars[i]) : '?';
    buffer[copied] = '\0';
    return copied == count ? 0 : 1;
}

bool mxIsNumeric(const mxArray* a)
{
    embedded_host::note_host_call();
    // A range test on the enumeration: it relies on the numeric classes standing together from
    // double to uint64, with cell, logical and char outside them.
    return a->cls >= mxDOUBLE_CLASS && a->cls <= mxUINT64_CLASS;
}

// The cell keeps ownership of the element. Null means an element not yet set, an index out of
// range or an array that is not a cell.
mxArray* mxGetCell(const mxArray* cell, mwIndex i)
{
    embedded_host::note_host_call();
    if (cell->cls != mxCELL_CLASS || i >= cell->cells.size())
        return nullptr;
    return cell->cells[i];
}

mxArray* mxCreateNumericMatrix_700(int m, int n, mxClassID id, mxComplexity complexity)
{
    embedded_host::note_host_call();
    // Negative sizes are turned away before the conversion, which would make a huge unsigned count
    // of -1.
    if (m < 0 || n < 0)
        return nullptr;
    return mxCreateNumericMatrix(static_cast<mwSize>(m), static_cast<mwSize>(n), id, complexity);
}

mxArray* mxGetCell_700(const mxArray* cell, int i)
{
    embedded_host::note_host_call();
    return i < 0 ? nullptr : mxGetCell(cell, static_cast<mwIndex>(i));
}

// The cell takes ownership of value and destroys the element it replaces. When the array is not a
// cell or the index is out of range, nothing changes and value stays with its present owner.
void mxSetCell(mxArray* cell, mwIndex i, mxArray* value)
{
    embedded_host::note_host_call();
    if (cell->cls != mxCELL_CLASS || i >= cell->cells.size())
        return;
    mxDestroyArray(cell->cells[i]);
    // From here the cell destroys value; left on the call's list, it would be destroyed twice when
    // the call ends.
    untrack(value);
    cell->cells[i] = value;
}

} // extern "C"

namespace embedded_host {

// Runs a module's entry as the host would: arrays made during the call are collected in a list of
// its own, the outputs are handed to the caller, and the rest are destroyed whether the entry
// returns or throws. The previous list is put back at the end, so calls may nest.
std::vector<array> call(entry fn, int nlhs, const std::vector<const mxArray*>& inputs)
{
    std::vector<mxArray*> created;
    std::vector<mxArray*>* outer = call_arrays;
    call_arrays = &created;
    ++call_depth;
    ++calls_running;
    // There is one slot even for nlhs = 0, since an entry may set its first output then too. Slots
    // left unset come back as null arrays.
    std::vector<mxArray*> slots(static_cast<std::size_t>(std::max(nlhs, 1)), nullptr);
    try {
        fn(nlhs, slots.data(), static_cast<int>(inputs.size()),
           const_cast<const mxArray**>(inputs.data()));
    } catch (...) {
        // The outer list is restored before anything is destroyed: mxDestroyArray erases from the
        // current list, which would otherwise be the one this loop is walking.
        call_arrays = outer;
        --calls_running;
        --call_depth;
        for (auto it = created.rbegin(); it != created.rend(); ++it)
            mxDestroyArray(*it);
        throw;
    }
    call_arrays = outer;
    --calls_running;
    --call_depth;
    std::vector<array> outputs;
    for (mxArray* slot : slots) {
        // An output leaves the list before its handle takes it over, so that the loop over orphans
        // below cannot destroy it.
        created.erase(std::remove(created.begin(), created.end(), slot), created.end());
        outputs.emplace_back(slot);
    }
    for (mxArray* orphan : created)
        mxDestroyArray(orphan);
    return outputs;
}

array make_double(std::size_t m, std::size_t n, const std::vector<double>& values)
{
    array a(mxCreateDoubleMatrix(m, n, mxREAL));
    // Surplus values are ignored, and missing ones leave the zeros the matrix was created with.
    std::copy_n(values.begin(), std::min(values.size(), m * n), mxGetPr(a.get()));
    return a;
}

array make_single(std::size_t m, std::size_t n, const std::vector<float>& values)
{
    array a(mxCreateNumericMatrix(m, n, mxSINGLE_CLASS, mxREAL));
    std::copy_n(values.begin(), std::min(values.size(), m * n),
                static_cast<float*>(mxGetData(a.get())));
    return a;
}

array make_scalar(double value) { return array(mxCreateDoubleScalar(value)); }

array make_view(mxClassID cls, std::size_t m, std::size_t n, void* data)
{
    note_host_call();
    if (element_size(cls) == 0 || cls == mxCHAR_CLASS)
        throw std::invalid_argument("make_view: no numeric or logical class");
    // Called only for its exception: a view whose byte count would overflow is refused. The memory
    // itself is not copied, so it must outlive the view.
    checked_product(checked_product(m, n), element_size(cls));
    auto a = std::make_unique<mxArray_tag>();
    a->cls = cls;
    a->m = m;
    a->n = n;
    a->external = data;
    return array(track(a.release()));
}

array make_cell(std::size_t m, std::size_t n, std::vector<array> elements)
{
    array cell(mxCreateCellMatrix(m, n));
    // Each element placed is released from its handle, as the cell owns it from then on; elements
    // beyond m * n stay with their handles.
    for (std::size_t i = 0; i < elements.size() && i < m * n; ++i)
        mxSetCell(cell.get(), i, elements[i].release());
    return cell;
}

std::size_t live_arrays() noexcept { return live_count; }

// Counts a host call made by a thread that is in no call of its own while some call is running, as
// from a module's worker thread. Building inputs while nothing runs is not counted, because
// calls_running is then 0.
void note_host_call() noexcept
{
    if (call_depth == 0 && calls_running.load() != 0)
        ++foreign_calls;
}

std::size_t host_calls_off_thread() noexcept { return foreign_calls.load(); }

void set_interrupt_hook(interrupt_hook hook) noexcept { current_hook.store(hook); }

bool interrupt_pending()
{
    note_host_call();
    // Loaded once, so that a hook cleared by another thread between the test and the call cannot
    // lead to a call through null.
    const embedded_host::interrupt_hook hook = current_hook.load();
    return hook != nullptr && hook();
}

} // namespace embedded_host
