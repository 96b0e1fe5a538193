// The Host object: one module, its entry points and what the host recorded.
#include "host/impl.h"
#include "host/msgbox.h"

#include "platform/xlcall.h"

#include <stdexcept>

namespace xlhost {

namespace {

Host::Impl* the_host = nullptr;

} // namespace

Host::Impl* active_host()
{
    return the_host;
}

Host::Host(std::ostream* echo) : impl_(std::make_unique<Impl>(echo))
{
    if (the_host)
        throw std::logic_error("only one xlhost::Host may exist at a time");
    impl_->self = this;
    the_host = impl_.get();
    answer_message_boxes(true);
}

Host::~Host()
{
    answer_message_boxes(false);
    unload();
    the_host = nullptr;
}

bool Host::load(const std::string& path)
{
    unload();
    impl_->error.clear();
    return impl_->module.open(path, impl_->error);
}

void Host::unload()
{
    impl_->stop_cluster();
    // Cells may hold values the module returned; they are ours already.
    impl_->module.close();
    for (auto& r : impl_->registrations)
        r.active = false;
}

bool Host::loaded() const
{
    return impl_->module.is_open();
}

const std::string& Host::path() const
{
    return impl_->module.path();
}

const std::string& Host::error() const
{
    return impl_->error;
}

namespace {

std::optional<int> entry(Host::Impl& h, const char* name)
{
    void* p = h.module.symbol(name);
    if (!p)
        return std::nullopt;
    return int(invoke(reinterpret_cast<Procedure>(p), Returns::int32, {}).word);
}

} // namespace

std::optional<int> Host::auto_open()
{
    return entry(*impl_, "xlAutoOpen");
}

std::optional<int> Host::auto_close()
{
    return entry(*impl_, "xlAutoClose");
}

std::optional<int> Host::auto_add()
{
    return entry(*impl_, "xlAutoAdd");
}

std::optional<int> Host::auto_remove()
{
    return entry(*impl_, "xlAutoRemove");
}

void* Host::symbol(const std::string& name) const
{
    return impl_->module.is_open() ? impl_->module.symbol(name) : nullptr;
}

void Host::set_cluster(int workers, std::string program)
{
    impl_->stop_cluster();
    impl_->cluster_size = workers < 0 ? 0 : workers;
    impl_->worker_program = std::move(program);
}

void Host::set_on_cluster(bool on)
{
    impl_->on_cluster = on;
}

void Host::set_threads(int threads)
{
    impl_->threads = threads < 1 ? 1 : threads;
}

void Host::set_cancel_after(std::optional<std::chrono::milliseconds> after)
{
    impl_->cancel_after = after;
}

void Host::set_cancel_after_started(std::optional<std::size_t> calls)
{
    impl_->cancel_after_started = calls;
}

void Host::set_version(int version)
{
    impl_->version = version;
}

int Host::version() const
{
    return impl_->version;
}

const std::vector<Registration>& Host::registrations() const
{
    return impl_->registrations;
}

const std::vector<Refusal>& Host::refusals() const
{
    return impl_->refusals;
}

const Registration* Host::find(const std::string& function_text) const
{
    return impl_->find(function_text);
}

void Host::fail(int xlfn, int nth, int code)
{
    impl_->faults.push_back(Fault{xlfn, nth, 0, true, code, {}});
}

void Host::answer(int xlfn, int nth, Value value)
{
    impl_->faults.push_back(Fault{xlfn, nth, 0, false, 0, std::move(value)});
}

void Host::clear_faults()
{
    impl_->faults.clear();
}

int Host::calls(int xlfn) const
{
    auto it = impl_->counts.find(xlfn);
    return it == impl_->counts.end() ? 0 : it->second;
}

void Host::queue_box(bool ok)
{
    impl_->box_answers.push_back(ok);
}

void Host::queue_dialog(DialogAnswer answer)
{
    impl_->dialog_answers.push_back(std::move(answer));
}

const std::vector<Alert>& Host::alerts() const
{
    return impl_->alerts;
}

const std::vector<Box>& Host::boxes() const
{
    return impl_->boxes;
}

const std::vector<Dialog>& Host::dialogs() const
{
    return impl_->dialogs;
}

std::size_t Host::outstanding() const
{
    return impl_->heap.outstanding();
}

std::size_t Host::bad_frees() const
{
    return impl_->bad_frees;
}

} // namespace xlhost
