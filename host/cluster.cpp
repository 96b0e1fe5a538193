// The cluster connector: calls of cluster-safe functions go to worker
// processes (copies of the host program that load the same module) with
// their arguments as values; the results come back asynchronously, as from
// a real connector, and dependents wait for them. A worker that ends during
// calls gives their cells #N/A and a message, and is started again for
// later calls.
#include "host/impl.h"
#include "host/process.h"
#include "host/wire.h"

#include "platform/xlcall.h"

#include <iostream>

namespace xlhost {

struct Host::Impl::Worker {
    std::size_t number = 0;
    Child child;
    std::thread reader;
    std::atomic<bool> ended{false};
};

Host::Impl::Impl(std::ostream* e) : echo(e) {}

Host::Impl::~Impl()
{
    stop_cluster();
}

namespace {

std::string frame(const std::string& payload)
{
    std::string out;
    std::uint32_t n = std::uint32_t(payload.size());
    for (int i = 0; i < 4; ++i)
        out.push_back(char((n >> (8 * i)) & 0xFF));
    return out + payload;
}

template <class Read> bool read_frame(Read read, std::string& payload)
{
    unsigned char b[4];
    if (!read(b, 4))
        return false;
    std::uint32_t n = b[0] | (b[1] << 8) | (b[2] << 16) | (std::uint32_t(b[3]) << 24);
    if (n > max_frame)
        return false;
    payload.resize(n);
    return n == 0 || read(payload.data(), n);
}

} // namespace

Value Host::Impl::call_on_cluster(std::size_t index, const std::vector<Value>& args)
{
    if (local().current_cell) {
        // Calculated again once its results are in, as an asynchronous cell.
        Cell& c = cells[*local().current_cell];
        std::size_t k = local().async_ordinal++;
        if (k < c.async_results.size() && c.async_results[k])
            return *c.async_results[k];
    }
    const std::string function = registrations[index].function_text();
    std::string payload;
    double handle = start_async();
    put_number(payload, handle);
    put_text(payload, function);
    put_number(payload, double(args.size()));
    for (const auto& a : args)
        put_value(payload, deref(a));
    std::string message = frame(payload);

    if (workers.size() < std::size_t(cluster_size))
        workers.resize(std::size_t(cluster_size));
    std::size_t w = next_worker++ % workers.size();
    auto& slot = workers[w];
    std::string why;
    if (!slot || slot->ended) {
        // A worker that ended is started again for later calls.
        if (slot) {
            slot->child.kill();
            if (slot->reader.joinable())
                slot->reader.join();
        }
        slot = std::make_unique<Worker>();
        slot->number = w + 1;
        std::string program = worker_program.empty() ? own_program() : worker_program;
        if (!slot->child.start(program, {"--worker", module.path()}, why)) {
            slot->ended = true;
        } else {
            Worker* me = slot.get();
            slot->reader = std::thread([this, me] {
                std::string in;
                auto read = [me](void* p, std::size_t n) { return me->child.read_exact(p, n); };
                while (read_frame(read, in)) {
                    Reader r(in);
                    double h = 0;
                    Value v;
                    std::string problem;
                    if (!r.number(h) || !r.value(v) || !r.text(problem))
                        break;
                    std::lock_guard<std::mutex> lock(async_mutex);
                    sent.erase(h);
                    if (auto it = pending.find(h); it != pending.end()) {
                        arrivals.push_back(Arrival{h, it->second, std::move(v), problem});
                        pending.erase(it);
                        async_arrived.notify_all();
                    }
                }
                // Its end (or a frame that is not one): the calls it had are lost.
                me->child.kill();
                std::lock_guard<std::mutex> lock(async_mutex);
                me->ended = true;
                for (auto it = sent.begin(); it != sent.end();) {
                    if (it->second.worker != me->number) {
                        ++it;
                        continue;
                    }
                    if (auto p = pending.find(it->first); p != pending.end()) {
                        arrivals.push_back(Arrival{it->first, p->second, Value::error(xlerrNA),
                                                   "cluster worker " + std::to_string(me->number) +
                                                       " ended during a call of " + it->second.function});
                        pending.erase(p);
                    }
                    it = sent.erase(it);
                }
                async_arrived.notify_all();
            });
        }
    }
    {
        std::lock_guard<std::mutex> lock(async_mutex);
        if (slot->ended) {
            // Not started, or already ended again: the call fails here.
            if (auto p = pending.find(handle); p != pending.end()) {
                arrivals.push_back(Arrival{handle, p->second, Value::error(xlerrNA),
                                           why.empty() ? "cluster worker " + std::to_string(slot->number) +
                                                             " ended before a call of " + function
                                                       : "the cluster connector cannot start a worker: " + why});
                pending.erase(p);
            }
        } else {
            sent[handle] = Sent{slot->number, function};
        }
    }
    // A write to a worker that has ended fails; its reader has said so.
    if (slot->reader.joinable() && !slot->ended)
        slot->child.write_all(message.data(), message.size());
    if (!local().current_cell)
        return wait_for(handle);
    call_started(); // as an asynchronous call whose handle is back
    return Value::error(xlerrGettingData);
}

void Host::Impl::stop_cluster()
{
    for (auto& w : workers) {
        if (!w)
            continue;
        // The end of its input ends it; it closes the module as a host does.
        w->child.close_input();
        if (w->reader.joinable())
            w->reader.join();
        w->child.wait();
    }
    workers.clear();
    next_worker = 0;
}

int run_cluster_worker(const std::string& path)
{
    std::intptr_t in = 0, out = 0;
    take_standard_streams(in, out);
    Host host(&std::cerr);
    host.set_on_cluster(true);
    if (!host.load(path)) {
        std::cerr << "xlhost worker: " << host.error() << '\n';
        return 2;
    }
    host.auto_open();
    std::string request;
    auto read = [in](void* p, std::size_t n) { return read_exact(in, p, n); };
    while (read_frame(read, request)) {
        Reader r(request);
        double handle = 0, count = 0;
        std::string function;
        if (!r.number(handle) || !r.text(function) || !r.number(count) || count < 0 || count > 255)
            break;
        std::vector<Value> args(static_cast<std::size_t>(count));
        bool ok = true;
        for (auto& a : args)
            ok = ok && r.value(a);
        if (!ok)
            break;
        Value v = host.call(function, args);
        std::string problem;
        for (const auto& p : host.impl().problems)
            problem += (problem.empty() ? "" : "; ") + p.message;
        host.impl().problems.clear();
        std::string payload;
        put_number(payload, handle);
        put_value(payload, v);
        put_text(payload, problem);
        std::string reply = frame(payload);
        if (!write_all(out, reply.data(), reply.size()))
            break;
    }
    host.auto_close();
    host.unload();
    return 0;
}

} // namespace xlhost
