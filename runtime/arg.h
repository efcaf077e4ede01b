/* placeholder: filled by its module */
#ifndef TESSALD_RUNTIME_ARG_H
#define TESSALD_RUNTIME_ARG_H
#endif
