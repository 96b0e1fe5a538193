// xlfRegister, xlfRegisterId and xlfUnregister.
#include "host/impl.h"
#include "host/text.h"

#include "platform/xlcall.h"

#include <cctype>

namespace xlhost {

namespace {

bool absent(const Value& v)
{
    return v.is(Type::missing) || v.is(Type::nil);
}

// A name the user could type: a letter or '_' first, then letters, digits,
// '_' and '.'.
bool valid_function_text(const std::string& s)
{
    if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_' || s[0] == '\\'))
        return false;
    for (char c : s)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '?' || c == '\\'))
            return false;
    return true;
}

} // namespace

std::string Registration::field(std::size_t i) const
{
    return i < row.size() && row[i].is(Type::str) ? row[i].str : std::string();
}

double Registration::macro_type() const
{
    if (row.size() > 5 && row[5].is(Type::num))
        return row[5].num;
    return 1;
}

std::vector<std::string> Registration::argument_helps() const
{
    std::vector<std::string> helps;
    for (std::size_t i = 10; i < row.size(); ++i)
        helps.push_back(field(i));
    return helps;
}

const Registration* Host::Impl::find(const std::string& name, std::size_t* index) const
{
    for (std::size_t i = registrations.size(); i-- > 0;) {
        const auto& r = registrations[i];
        if (r.active && iequal(r.function_text(), name)) {
            if (index)
                *index = i;
            return &r;
        }
    }
    return nullptr;
}

Reply Host::Impl::do_register(std::vector<Value>& args, bool wide)
{
    auto refuse = [&](const std::string& reason) {
        refusals.push_back(Refusal{args, Value::error(xlerrValue), reason});
        say("register refused: " + reason);
        return Reply{xlretSuccess, Value::error(xlerrValue)};
    };
    // One argument would load a whole module (the second form): not ours to do.
    if (args.size() < 3)
        return refuse("a registration needs the module, the procedure and the type text");
    if (!args[0].is(Type::str) || !module.is_open() || !iequal(args[0].str, module.path()))
        return refuse("module \"" + as_text(args[0]) + "\" is not the loaded module");
    if (!args[1].is(Type::str) || args[1].str.empty())
        return refuse("the procedure must be given by name");
    const std::string& procedure = args[1].str;

    double macro_type = 1;
    if (args.size() > 5 && !absent(args[5])) {
        if (!args[5].is(Type::num) || (args[5].num != 0 && args[5].num != 1 && args[5].num != 2))
            return refuse("macro type must be 0, 1 or 2");
        macro_type = args[5].num;
    }
    Bound b;
    b.is_command = macro_type == 2;
    if (b.is_command) {
        // A command takes nothing and returns an int whatever its type text says.
        b.sig.result = "J";
    } else {
        std::string reason;
        if (!args[2].is(Type::str))
            return refuse("the type text must be a string");
        if (!parse_type_text(args[2].str, wide, b.sig, reason))
            return refuse(reason);
    }
    if (args.size() > 3 && !absent(args[3])) {
        if (!args[3].is(Type::str) || !valid_function_text(args[3].str))
            return refuse("function text \"" + as_text(args[3]) + "\" is not a valid name");
    }
    for (std::size_t i = 4; i < args.size(); ++i)
        if (!absent(args[i]) && i != 5 && !args[i].is(Type::str))
            return refuse("argument " + std::to_string(i + 1) + " of the registration must be a string");
    void* address = module.symbol(procedure);
    if (!address)
        return refuse("the module does not export " + procedure);
    b.proc = reinterpret_cast<Procedure>(address);

    // The host gives a procedure registered again the id it already has.
    double id = 0;
    for (auto& r : registrations)
        if (r.active && r.procedure() == procedure && r.wide == wide)
            id = r.id;
    if (id == 0)
        id = next_id += 1;
    Registration reg;
    reg.id = id;
    reg.wide = wide;
    reg.row = args;
    // A repeated registration replaces the catalogue entry, as the host's
    // function list shows only the newest.
    for (auto& r : registrations)
        if (r.active && r.id == id)
            r.active = false;
    registrations.push_back(std::move(reg));
    bound.push_back(std::move(b));
    return Reply{xlretSuccess, Value::number(id)};
}

Reply Host::Impl::do_register_id(std::vector<Value>& args, bool wide)
{
    if (args.size() < 2 || args.size() > 3)
        return Reply{xlretInvCount, {}};
    if (args[1].is(Type::str))
        for (const auto& r : registrations)
            if (r.active && r.procedure() == args[1].str && args[0].is(Type::str) &&
                iequal(args[0].str, module.path()))
                return Reply{xlretSuccess, Value::number(r.id)};
    // Not registered yet: the host registers it (hidden, without a function text).
    // Without a type text the host would ask the module's xlAutoRegister,
    // which this host does not offer.
    if (args.size() < 3 || !args[2].is(Type::str)) {
        refusals.push_back(Refusal{args, Value::error(xlerrValue), "no type text to register with"});
        return Reply{xlretSuccess, Value::error(xlerrValue)};
    }
    return do_register(args, wide);
}

Reply Host::Impl::do_unregister(std::vector<Value>& args)
{
    if (args.size() != 1)
        return Reply{xlretInvCount, {}};
    if (!args[0].is(Type::num))
        return Reply{xlretSuccess, Value::logical(false)};
    bool found = false;
    for (auto& r : registrations)
        if (r.active && r.id == args[0].num) {
            r.active = false;
            found = true;
        }
    return Reply{xlretSuccess, Value::logical(found)};
}

} // namespace xlhost
