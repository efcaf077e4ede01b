/* placeholder: filled by its module */
#ifndef TESSALD_RUNTIME_CONFIG_H
#define TESSALD_RUNTIME_CONFIG_H
#endif
