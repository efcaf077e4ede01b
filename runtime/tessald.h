/* The runtime library's public interface: every module header. */
#ifndef TESSALD_RUNTIME_TESSALD_H
#define TESSALD_RUNTIME_TESSALD_H

#include "runtime/path.h"
#include "runtime/log.h"
#include "runtime/list.h"
#include "runtime/mem.h"
#include "runtime/string.h"
#include "runtime/hash.h"
#include "runtime/array.h"
#include "runtime/table.h"
#include "runtime/config.h"
#include "runtime/arg.h"
#include "runtime/param.h"
#include "runtime/timer.h"
#include "runtime/runtime.h"
#include "runtime/event.h"
#include "runtime/context.h"
#include "runtime/alert.h"
#include "runtime/net.h"
#include "runtime/gwmsg.h"

#endif
