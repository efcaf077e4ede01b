/* placeholder: filled by its module */
#ifndef TESSALD_RUNTIME_NET_H
#define TESSALD_RUNTIME_NET_H
#endif
