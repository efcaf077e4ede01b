/* placeholder: filled by its module */
#ifndef TESSALD_RUNTIME_HASH_H
#define TESSALD_RUNTIME_HASH_H
#endif
