/* placeholder: filled by its module */
#ifndef TESSALD_RUNTIME_ARRAY_H
#define TESSALD_RUNTIME_ARRAY_H
#endif
