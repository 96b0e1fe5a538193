#include "simcuda/failures.h"

#include <charconv>
#include <utility>

namespace simcuda {
namespace {

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

template <class T>
bool parse_number(std::string_view s, T& value)
{
    if (s.empty()) return false;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    return ec == std::errc{} && end == s.data() + s.size();
}

bool parse_rule(std::string_view item, FailRule& rule)
{
    std::string_view fields[3];
    int count = 0;
    while (count < 3) {
        auto colon = item.find(':');
        fields[count++] = trim(item.substr(0, colon));
        if (colon == std::string_view::npos) break;
        item.remove_prefix(colon + 1);
        if (count == 3) return false; // a fourth field
    }
    if (!find_entry(fields[0], rule.entry)) return false;
    rule.call = 0;
    if (count > 1 && !fields[1].empty() && !parse_number(fields[1], rule.call)) return false;
    rule.code = default_failure(rule.entry);
    if (count > 2 && !fields[2].empty() && !parse_number(fields[2], rule.code) &&
        !find_result(fields[2], rule.code))
        return false;
    return true;
}

} // namespace

bool parse_fail_rules(std::string_view text, std::vector<FailRule>& rules, std::string& error)
{
    std::vector<FailRule> parsed;
    while (true) {
        auto comma = text.find(',');
        auto item = trim(text.substr(0, comma));
        if (!item.empty()) {
            FailRule rule;
            if (!parse_rule(item, rule)) {
                error = "bad failure rule \"" + std::string(item) + "\"";
                return false;
            }
            parsed.push_back(rule);
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    rules = std::move(parsed);
    return true;
}

void Failures::set(std::vector<FailRule> rules)
{
    rules_ = std::move(rules);
    calls_.fill(0);
}

CUresult Failures::next_call(Entry entry)
{
    auto n = ++calls_[static_cast<std::size_t>(entry)];
    for (const auto& rule : rules_)
        if (rule.entry == entry && (rule.call == 0 || rule.call == n)) return rule.code;
    return CUDA_SUCCESS;
}

} // namespace simcuda
