// Arguments converted as each type code says, results converted back.
#include "tests/host/host_fixture.h"

#include "platform/xlcall.h"

#include <limits>
#include <vector>

namespace {

using xlhost::Value;

Value num(double d)
{
    return Value::number(d);
}

Value str(const char* s)
{
    return Value::string(s);
}

Value err(int e)
{
    return Value::error(e);
}

Value arr(int rows, int cols, std::vector<Value> items)
{
    return Value::array(rows, cols, std::move(items));
}

TEST_F(HostTest, ArgumentsFollowTheirTypeCode)
{
    open();
    struct Case {
        const char* function;
        std::vector<Value> args;
        Value expected;
    } cases[] = {
        {"fx.B", {num(2)}, num(4)},
        {"fx.B", {str(" 3 ")}, num(6)},
        {"fx.B", {Value::logical(true)}, num(2)},
        {"fx.B", {str("x")}, err(xlerrValue)},
        {"fx.B", {err(xlerrNA)}, err(xlerrNA)},
        {"fx.B", {}, num(0)},
        {"fx.C", {num(3219899224.0)}, str("[3219899224]")},
        {"fx.C", {Value::logical(false)}, str("[FALSE]")},
        {"fx.C", {Value::missing_arg()}, str("[]")},
        {"fx.C", {str("abc")}, str("[abc]")},
        {"fx.H", {num(65535)}, num(65535)},
        {"fx.H", {num(65536)}, err(xlerrNum)},
        {"fx.H", {num(-1)}, err(xlerrNum)},
        {"fx.I", {num(-32768)}, num(-32768)},
        {"fx.I", {num(32768)}, err(xlerrNum)},
        {"fx.I", {num(-3.9)}, num(-3)},
        {"fx.J", {num(2147483647.0)}, num(2147483647.0)},
        {"fx.J", {num(-2147483648.0)}, num(-2147483648.0)},
        {"fx.J", {num(2147483648.0)}, err(xlerrNum)},
        {"fx.J", {num(3.9)}, num(3)},
        {"fx.K", {arr(2, 2, {num(1), num(2), num(3), num(4)})}, str("2x2:1,2,3,4")},
        {"fx.K", {num(5)}, str("1x1:5")},
        {"fx.K", {arr(1, 2, {num(1), str("a")})}, err(xlerrValue)},
        {"fx.K", {arr(1, 2, {num(1), Value::logical(true)})}, err(xlerrValue)},
        {"fx.K", {arr(1, 2, {num(1), err(xlerrDiv0)})}, err(xlerrDiv0)},
        {"fx.K", {str("a")}, err(xlerrValue)},
        {"fx.R", {num(1.5)}, str("num:1.5")},
        {"fx.R", {str("s")}, str("str:s")},
        {"fx.R", {err(xlerrNA)}, str("err:42")},
        {"fx.R", {}, str("missing")},
        {"fx.R", {arr(2, 3, std::vector<Value>(6, num(0)))}, str("multi:2x3")},
        {"fx.NaN", {}, err(xlerrNum)},
        {"fx.At", {num(4)}, num(-4)},
        {"fx.Mix", {num(1.5), num(7), num(2.5), num(-3), arr(1, 3, {num(1), num(2), num(3)}), str("z")},
         str("1.5|7|2.5|-3|6|z")},
        {"fx.Eight", {num(1), num(2), num(3), num(4), num(5), num(6), num(7), num(8)}, num(87654321)},
        // Past eight, words alone: each in its place.
        {"fx.Twelve", {num(1), num(0), num(1), num(1), num(0), num(0), num(0), num(0), num(0), num(0), num(0), num(1)},
         num(2061)},
        {"fx.Nine", {num(1.5), num(1), num(1), num(1), num(1), num(1), num(1), num(1), num(1)}, err(xlerrValue)},
        {"fx.B", {num(1), num(2)}, err(xlerrValue)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.function) + " " + std::to_string(&c - cases));
        EXPECT_EQ(host.call(c.function, c.args), c.expected) << xlhost::display(host.call(c.function, c.args));
    }
    EXPECT_EQ(host.outstanding(), 0u);
}

} // namespace
