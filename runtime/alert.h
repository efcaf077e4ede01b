/* placeholder: filled by its module */
#ifndef TESSALD_RUNTIME_ALERT_H
#define TESSALD_RUNTIME_ALERT_H
#endif
