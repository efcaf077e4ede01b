/* placeholder: filled by its module */
#ifndef TESSALD_RUNTIME_EVENT_H
#define TESSALD_RUNTIME_EVENT_H
#endif
