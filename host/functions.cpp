// The host functions a module may call, answered as the host documents them.
#include "host/impl.h"
#include "host/text.h"

#include "platform/xlcall.h"

#include <cmath>

namespace xlhost {

namespace {

Reply ok(Value v)
{
    return Reply{xlretSuccess, std::move(v)};
}

Reply value_error()
{
    return ok(Value::error(xlerrValue));
}

const Value& arg(const std::vector<Value>& args, std::size_t i)
{
    static const Value missing = Value::missing_arg();
    return i < args.size() ? args[i] : missing;
}

bool absent(const Value& v)
{
    return v.is(Type::missing) || v.is(Type::nil);
}

} // namespace

std::optional<Reply> Host::Impl::injected(int xlfn)
{
    for (auto& f : faults) {
        if (f.xlfn != xlfn)
            continue;
        ++f.seen;
        if (f.nth == 0 || f.seen == f.nth)
            return Reply{f.fails ? f.code : xlretSuccess, f.fails ? Value{} : f.value};
    }
    return std::nullopt;
}

Reply Host::Impl::dispatch(int xlfn, std::vector<Value>& args, bool wide)
{
    bool in_function = !local().frames.empty();
    switch (xlfn) {
    case xlfRegister:
        return do_register(args, wide);
    case xlfRegisterId:
        return do_register_id(args, wide);
    case xlfUnregister:
        return do_unregister(args);
    case xlAsyncReturn:
        return do_async_return(args);
    case xlEventRegister:
        return do_event_register(args);
    case xlRunningOnCluster:
        return ok(Value::logical(on_cluster));
    case xlAbort: {
        // TRUE once the user's cancel (--cancel-after) has come during a
        // calculation; xlAbort(FALSE) clears it and the calculation goes on.
        bool broken = calculating && cancel_due();
        if (broken && !args.empty() && args[0].is(Type::boolean) && !args[0].boolean)
            abort_cleared = true;
        return ok(Value::logical(broken));
    }
    case xlGetName:
        return ok(Value::string(module.path()));
    case xlfCaller:
        if (in_function && local().frames.back().caller)
            return ok(Value::reference(*local().frames.back().caller));
        return ok(Value::error(xlerrRef));
    case xlCoerce:
        return do_coerce(args);
    case xlfSearch: {
        Value find = deref(arg(args, 0)), within = deref(arg(args, 1));
        for (const Value* v : {&find, &within})
            if (v->is(Type::err))
                return ok(*v);
        int start = 1;
        if (!absent(arg(args, 2))) {
            Value s = deref(arg(args, 2));
            if (!s.is(Type::num))
                return value_error();
            start = int(s.num);
        }
        int at = search(as_text(find), as_text(within), start);
        return at > 0 ? ok(Value::number(at)) : value_error();
    }
    case xlfLeft: {
        Value text = deref(arg(args, 0));
        if (text.is(Type::err))
            return ok(text);
        double n = 1;
        if (!absent(arg(args, 1))) {
            Value c = deref(arg(args, 1));
            if (c.is(Type::boolean))
                c = Value::number(c.boolean);
            if (!c.is(Type::num) || c.num < 0)
                return value_error();
            n = std::floor(c.num);
        }
        std::string s = as_text(text);
        return ok(Value::string(n >= double(s.size()) ? s : s.substr(0, std::size_t(n))));
    }
    case xlfConcatenate: {
        if (args.empty())
            return Reply{xlretInvCount, {}};
        std::string joined;
        for (const auto& a : args) {
            Value v = deref(a);
            if (v.is(Type::err))
                return ok(v);
            if (v.is(Type::multi))
                v = v.items[0];
            joined += as_text(v);
        }
        // A narrow string cannot hold more.
        if (!wide && joined.size() > 255)
            return value_error();
        return ok(Value::string(joined));
    }
    case xlfDialogBox:
        // Restricted to macro sheets: a plain worksheet function may not.
        if (in_function && !local().frames.back().macro_equivalent)
            return Reply{xlretInvXlfn, {}};
        return do_dialog(args);
    case xlcAlert:
        // Commands cannot run from inside a worksheet function.
        if (in_function)
            return Reply{xlretInvXlfn, {}};
        return do_alert(args);
    default:
        return Reply{xlretInvXlfn, {}};
    }
}

Reply Host::Impl::do_coerce(std::vector<Value>& args)
{
    if (args.empty() || args.size() > 2)
        return Reply{xlretInvCount, {}};
    bool may = local().frames.empty() || local().frames.back().macro_equivalent;
    Value v = args[0];
    if (v.is(Type::ref)) {
        if (v.areas.size() != 1)
            return Reply{xlretFailed, {}};
        Reply r = read_area(v.areas[0], may);
        if (r.code)
            return r;
        v = r.value;
    }
    if (args.size() < 2 || absent(args[1]))
        return ok(v);
    if (!args[1].is(Type::num))
        return Reply{xlretInvXloper, {}};
    unsigned want = unsigned(args[1].num);
    auto type_bit = [](const Value& x) -> unsigned {
        switch (x.type) {
        case Type::num: return xltypeNum;
        case Type::str: return xltypeStr;
        case Type::boolean: return xltypeBool;
        case Type::err: return xltypeErr;
        case Type::multi: return xltypeMulti;
        case Type::missing: return xltypeMissing;
        case Type::nil: return xltypeNil;
        default: return xltypeRef;
        }
    };
    if (type_bit(v) & want)
        return ok(v);
    if (v.is(Type::multi) && !v.items.empty())
        v = v.items[0];
    if (type_bit(v) & want)
        return ok(v);
    if (want & xltypeNum) {
        if (v.is(Type::boolean))
            return ok(Value::number(v.boolean));
        if (v.is(Type::nil))
            return ok(Value::number(0));
        double x = 0;
        if (v.is(Type::str) && parse_number(v.str, x))
            return ok(Value::number(x));
    }
    if (want & xltypeStr) {
        if (!v.is(Type::err))
            return ok(Value::string(as_text(v)));
    }
    if (want & xltypeBool) {
        if (v.is(Type::num))
            return ok(Value::logical(v.num != 0));
        if (v.is(Type::nil))
            return ok(Value::logical(false));
        if (v.is(Type::str) && (iequal(v.str, "TRUE") || iequal(v.str, "FALSE")))
            return ok(Value::logical(iequal(v.str, "TRUE")));
    }
    if (want & xltypeMulti)
        return ok(Value::array(1, 1, {v}));
    if (want & xltypeErr)
        return ok(Value::error(xlerrValue));
    return Reply{xlretFailed, {}};
}

Reply Host::Impl::do_alert(std::vector<Value>& args)
{
    if (args.empty() || args.size() > 3)
        return Reply{xlretInvCount, {}};
    Value text = deref(args[0]);
    int type = 2;
    if (args.size() > 1 && args[1].is(Type::num))
        type = int(args[1].num);
    alerts.push_back(Alert{as_text(text), type});
    say("alert: " + as_text(text));
    if (type != 1)
        return ok(Value::logical(true));
    // A type 1 alert has OK and Cancel: the user's answer is scripted.
    bool answer = true;
    if (!box_answers.empty()) {
        answer = box_answers.front();
        box_answers.pop_front();
    } else {
        say("  (no answer left: OK)");
    }
    say(std::string("  answered ") + (answer ? "OK" : "Cancel"));
    return ok(Value::logical(answer));
}

int Host::message_box(const std::string& text, const std::string& title, unsigned type)
{
    Impl& h = *impl_;
    Box box{title, text, type, 1, false};
    bool ok = true;
    if (!h.box_answers.empty()) {
        ok = h.box_answers.front();
        h.box_answers.pop_front();
    } else {
        box.defaulted = true;
    }
    // A box with only an OK button closes with OK whatever the user does.
    bool has_cancel = (type & 0xF) == 1 || (type & 0xF) == 3 || (type & 0xF) == 5 || (type & 0xF) == 6;
    box.answer = ok || !has_cancel ? 1 : 2;
    h.say("box: [" + title + "] " + text);
    if (box.defaulted)
        h.say("  (no answer left: OK)");
    h.say(std::string("  answered ") + (box.answer == 1 ? "OK" : "Cancel"));
    h.boxes.push_back(box);
    return box.answer;
}

} // namespace xlhost
