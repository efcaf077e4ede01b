/* placeholder: filled by its module */
#ifndef TESSALD_RUNTIME_CONTEXT_H
#define TESSALD_RUNTIME_CONTEXT_H
#endif
