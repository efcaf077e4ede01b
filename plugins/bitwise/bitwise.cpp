/* bitwise: 32-bit integer bit operations and sign conversions for scripts. */
#include <stdint.h>

#include "plugins/plugin.h"

namespace {

// Keeps the low 32 bits of a Lua integer as a signed value, so 4294967295 becomes -1.
int32_t arg32(lua_State *L, int n)
{
    return (int32_t)(uint32_t)(uint64_t)luaL_checkinteger(L, n);
}

int push32(lua_State *L, int32_t v)
{
    lua_pushinteger(L, (lua_Integer)v);
    return 1;
}

int binOr(lua_State *L) { return push32(L, arg32(L, 1) | arg32(L, 2)); }
int binAnd(lua_State *L) { return push32(L, arg32(L, 1) & arg32(L, 2)); }
int binXor(lua_State *L) { return push32(L, arg32(L, 1) ^ arg32(L, 2)); }
int binLeft(lua_State *L)
{
    uint32_t a = (uint32_t)arg32(L, 1);
    // The shift count uses only its low five bits, so binLeft(1, 33) gives 2 and binLeft(1, 31)
    // gives -2147483648.
    unsigned n = (unsigned)arg32(L, 2) & 31u;
    return push32(L, (int32_t)(a << n));
}
int binRight(lua_State *L)
{
    int32_t a = arg32(L, 1);
    unsigned n = (unsigned)arg32(L, 2) & 31u;
    return push32(L, a >> n); /* arithmetic: the sign bit is copied in */
}
// Bitwise complement, so binNeg(0) is -1.
int binNeg(lua_State *L) { return push32(L, ~arg32(L, 1)); }
// Sign-extends the low 16 bits: 65535 gives -1 and 65536 gives 0.
int binAsSignedShort(lua_State *L) { return push32(L, (int16_t)(uint16_t)arg32(L, 1)); }
// Sign-extends the low 8 bits: 200 gives -56.
int binAsSignedByte(lua_State *L) { return push32(L, (int8_t)(uint8_t)arg32(L, 1)); }

} // namespace

extern "C" PLUGIN_EXPORT void luaBitwiseInit(lua_State *L)
{
    static const struct {
        const char *name;
        lua_CFunction fn;
    } functions[] = {
        {"binOr", binOr},         {"binAnd", binAnd},     {"binXor", binXor},
        {"binLeft", binLeft},     {"binRight", binRight}, {"binNeg", binNeg},
        {"binAsSignedShort", binAsSignedShort},           {"binAsSignedByte", binAsSignedByte},
    };
    for (const auto &f : functions) {
        lua_pushcclosure(L, f.fn, 0);
        lua_setglobal(L, f.name);
    }
}

int moduleInit(lua_State *L, const char *)
{
    luaBitwiseInit(L);
    return 0;
}

// The plug-in exports no moduleStep, so it is never stepped; 0 here stands for the host's base
// step interval.
int moduleStepInterval(void) { return 0; }

int moduleShutdown(void) { return 0; }
