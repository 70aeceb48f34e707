/*
 * Copies a prefix's committed content into a new file for Python's copy_prefix. The entry point
 * takes the API mutex, then the arguments are checked, a separate read-only storage is opened on
 * the source file, and the copy runs from that storage. The source is closed on success and
 * failure alike. Errors travel in two ways: bad arguments and storage failures are thrown and
 * mapped by runSafe, while a refused output path sets OSError and returns null.
 */
#include "bindings/python/module/PyCopy.hpp"

#include <cstring>
#include <memory>
#include <string>

#include "bindings/python/PyExceptions.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyWorkspace.hpp"
#include "bindings/python/module/PyAPI.hpp"
#include "bindings/python/module/PyText.hpp"
#include "bindings/python/runSafe.hpp"
#include "core/exception/Exceptions.hpp"
#include "core/exception/ThrowIt.hpp"
#include "core/memory/Prefix.hpp"
#include "core/storage/BDevStorage.hpp"
#include "core/storage/CFile.hpp"
#include "core/storage/copy_prefix.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/LockFlags.hpp"
#include "workspace/PrefixCatalog.hpp"
#include "workspace/Workspace.hpp"

namespace tvx::python
{

    namespace
    {
        // 4 * 2^20 = 4,194,304, used when the caller names no step and the source has no step
        // above one block.
        constexpr std::uint64_t DEFAULT_PAGE_IO_STEP_SIZE = 4u << 20;

        Workspace &workspace() { return PyToolkit::m_py_workspace.getWorkspace(); }

        // Sets the message first, then throws, so the Python error is already in place when
        // runSafe sees the exception. Callers rely on it not returning.
        [[noreturn]] void typeError(const char *message)
        {
            PyErr_SetString(PyExc_TypeError, message);
            PyErrorPending::raise();
        }

        // Absent or None: not given; an int read as unsigned 64-bit; else TypeError.
        std::optional<std::uint64_t> optionalUInt64(PyObject *obj, const char *message)
        {
            if (!obj || obj == Py_None) {
                return std::nullopt;
            }
            if (!PyLong_Check(obj)) {
                typeError(message);
            }
            const unsigned long long value = PyLong_AsUnsignedLongLong(obj);
            // The return value alone cannot tell an error from the largest number, as both are
            // 2^64 - 1, so the error indicator decides. A negative int or one of 2^64 and above
            // ends here with OverflowError.
            if (PyErr_Occurred()) {
                PyErrorPending::raise();
            }
            return value;
        }

        // Returns null for the caller to pass straight on, without throwing. The format must hold
        // exactly one %s, for the path.
        PyObject *outputError(const char *format, const char *output)
        {
            PyErr_Format(PyExc_OSError, format, output);
            return nullptr;
        }

        // A read-only storage of its own on the prefix's file, its indexes not
        // loaded: what the file holds committed, whoever writes to it meanwhile.
        std::unique_ptr<BDevStorage> openSource(PyObject *prefix, std::optional<std::uint64_t> meta_io_step_size)
        {
            // An open prefix supplies both the path and the metadata step, so the caller's
            // meta_io_step_size affects only the output in that case. For a prefix that is not
            // open, the catalog gives the path and the caller's step is used for reading too.
            auto fixture = tryFindPrefixFromArgs(prefix);
            if (fixture) {
                const BDevStorage &open = fixture->getPrefix().getStorage().asFile();
                return std::make_unique<BDevStorage>(open.getPath(), AccessType::READ_ONLY, LockFlags(),
                                                     open.getMetaIOStepSize(), StorageOptions::NO_LOAD);
            }
            // tryFindPrefixFromArgs has checked the name's type.
            const char *name = cStringOf(prefix);
            const std::string path = workspace().getFixtureCatalog().getPrefixFileName(name);
            return std::make_unique<BDevStorage>(path, AccessType::READ_ONLY, LockFlags(), meta_io_step_size,
                                                 StorageOptions::NO_LOAD);
        }

        // The step of the source: its page I/O step when above one block.
        std::uint64_t defaultPageIOStepSize(const BDevStorage &source)
        {
            if (source.getPageIOStepSize() > 1) {
                // The step is counted in blocks and widened before multiplying: 4 blocks of 4096
                // give 16384.
                return std::uint64_t(source.getPageIOStepSize()) * source.getBlockSize();
            }
            return DEFAULT_PAGE_IO_STEP_SIZE;
        }

        // Swallows a failed close, so it can neither replace the copy's own error nor turn a
        // finished copy into a failure.
        void closeQuietly(BDevStorage &storage)
        {
            try {
                storage.close();
            } catch (...) {
            }
        }

        PyObject *tryCopyPrefix(PyObject *args, PyObject *kwargs)
        {
            static const char *keywords[] = {"output", "prefix", "page_io_step_size", "meta_io_step_size", nullptr};
            PyObject *output = nullptr;
            PyObject *prefix = nullptr;
            PyObject *page_io_step_size = nullptr;
            PyObject *meta_io_step_size = nullptr;
            if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOO", const_cast<char **>(keywords), &output, &prefix,
                                             &page_io_step_size, &meta_io_step_size)) {
                return nullptr;
            }
            if (!PyUnicode_Check(output)) {
                typeError("Invalid output argument type");
            }
            // The pointer is borrowed from the output string, which the call's arguments keep
            // alive throughout the copy.
            const char *output_path = cStringOf(output);
            if (!output_path) {
                PyErrorPending::raise();
            }
            const auto page_step = optionalUInt64(page_io_step_size, "Invalid page_io_step_size argument type");
            const auto meta_step = optionalUInt64(meta_io_step_size, "Invalid meta_io_step_size argument type");
            // Opened before the output path is looked at, so when both are bad, the prefix's error
            // is the one reported.
            auto source = openSource(prefix, meta_step);
            PyObject *result = nullptr;
            try {
                result = tryCopyPrefixImpl(*source, output_path, page_step, meta_step);
            } catch (...) {
                closeQuietly(*source);
                // Rethrows the copy's exception: one caught inside closeQuietly has been fully
                // handled by then.
                throw;
            }
            closeQuietly(*source);
            return result;
        }
    }

    PyObject *tryCopyPrefixImpl(BDevStorage &source, const char *output,
                                std::optional<std::uint64_t> page_io_step_size,
                                std::optional<std::uint64_t> meta_io_step_size)
    {
        const std::size_t length = std::strlen(output);
        // The length test keeps an empty path from being read at index -1. For "out/" the length
        // is 4 and output[3] is the slash, so the path is refused.
        if (length > 0 && output[length - 1] == '/') {
            return outputError("Output file points to a directory:  '%s'", output);
        }
        // An early answer before any copying. The result of copyStorage below is what finally
        // decides, and it reports the same error.
        if (CFile::exists(output)) {
            return outputError("Output file already exists:  '%s'", output);
        }
        // Only an absent step gets the default; a given one is passed on unchanged.
        const std::uint64_t step = page_io_step_size ? *page_io_step_size : defaultPageIOStepSize(source);
        // A file or link placed there since the check is refused, not replaced.
        if (!copyStorage(source, output, step, meta_io_step_size)) {
            return outputError("Output file already exists:  '%s'", output);
        }
        Py_RETURN_NONE;
    }

    PyObject *PyAPI_copyPrefix(PyObject *, PyObject *args, PyObject *kwargs)
    {
        // Held for the whole copy, so other functions that need the API mutex wait until it ends.
        auto lock = PyToolkit::lockPyApi();
        return runSafe(tryCopyPrefix, args, kwargs);
    }

}
