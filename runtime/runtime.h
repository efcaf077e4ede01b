/* placeholder: filled by its module */
#ifndef TESSALD_RUNTIME_RUNTIME_H
#define TESSALD_RUNTIME_RUNTIME_H
#endif
