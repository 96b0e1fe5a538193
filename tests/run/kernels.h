// Small PTX kernels for cuRun's tests, for this build's address width
// (written by hand: the toolkit makes no 32-bit PTX).
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace runtest {

constexpr bool wide = sizeof(void*) == 8;

// "@W" the address size, "@P" the pointer type, "@A" the address registers, "@M" the
// multiply that makes an offset.
inline std::string for_this_build(std::string text)
{
    const std::pair<std::string, std::string> marks[] = {
        {"@W", wide ? "64" : "32"}, {"@P", wide ? "u64" : "u32"}, {"@A", wide ? "%rd" : "%ra"},
        {"@M", wide ? "mul.wide.u32" : "mul.lo.u32"}};
    for (const auto& [mark, with] : marks)
        for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at))
            text.replace(at, mark.size(), with);
    return text;
}

// put(v, out): out[0] = v, for a PTX type ("s32", "f64", ...) and its
// register type ("b32", "f64", ...).
inline std::string put_ptx(const std::string& type, const std::string& reg)
{
    return for_this_build(".version 7.5\n.target sm_75\n.address_size @W\n"
                          ".visible .entry put(.param ." + type + " v, .param .@P out)\n{\n"
                          "\t.reg ." + reg + " %v;\n\t.reg .b@W @A<3>;\n"
                          "\tld.param." + type + " %v, [v];\n\tld.param.@P @A1, [out];\n"
                          "\tcvta.to.global.@P @A2, @A1;\n\tst.global." + type + " [@A2], %v;\n\tret;\n}\n");
}

// two(n, a, b): a[i] = i and b[i] = 2 i + 1 for i < n, one thread each.
inline const std::string two_ptx = for_this_build(R"(.version 7.5
.target sm_75
.address_size @W

.visible .entry two(.param .u32 n, .param .@P a, .param .@P b)
{
	.reg .pred %p<2>;
	.reg .b32 %r<8>;
	.reg .f32 %f<3>;
	.reg .b@W @A<8>;
	ld.param.u32 %r1, [n];
	ld.param.@P @A1, [a];
	ld.param.@P @A2, [b];
	mov.u32 %r2, %ctaid.x;
	mov.u32 %r3, %ntid.x;
	mov.u32 %r4, %tid.x;
	mad.lo.s32 %r5, %r2, %r3, %r4;
	setp.ge.u32 %p1, %r5, %r1;
	@%p1 bra DONE;
	cvta.to.global.@P @A3, @A1;
	cvta.to.global.@P @A4, @A2;
	cvt.rn.f32.u32 %f1, %r5;
	add.f32 %f2, %f1, %f1;
	add.f32 %f2, %f2, 0f3F800000;
	@M @A5, %r5, 4;
	add.s@W @A6, @A3, @A5;
	st.global.f32 [@A6], %f1;
	add.s@W @A7, @A4, @A5;
	st.global.f32 [@A7], %f2;
DONE:
	ret;
}
)");

inline std::string file_text(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace runtest
