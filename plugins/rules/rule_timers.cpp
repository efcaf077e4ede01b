/* Periodic timers of rule nodes. A timer's callback may run a chain of nodes
 * that clears the graph and so tears down the very node whose timer is
 * firing; a timer must not be stopped from inside its own callback, so such
 * a stop is deferred to a one-shot reaper timer and the dead timer's ticks
 * are ignored until then. A timer re-armed under the same name by another
 * node belongs to that node and is never stopped on behalf of the old one. */
#include <map>
#include <string>
#include <vector>

#include "plugins/rules/rules.h"
#include "runtime/log.h"
#include "runtime/timer.h"

namespace rules {

struct NodeTimer {
    std::string name;
    ruleNode *node; /* NULL once torn down */
    void (*tick)(ruleNode *);
};

namespace {

const char *const kReaper = "rule-timer-reaper";
std::map<std::string, NodeTimer *> owners; /* timer name -> node timer armed last */
std::vector<NodeTimer *> deferred;
NodeTimer *firing = nullptr;

void release(NodeTimer *t)
{
    auto it = owners.find(t->name);
    if (it != owners.end() && it->second == t) {
        owners.erase(it);
        timerStopByName(t->name.c_str());
    }
    delete t;
}

void reap(void *)
{
    std::vector<NodeTimer *> dead;
    dead.swap(deferred);
    for (NodeTimer *t : dead)
        release(t);
}

void fire(void *arg)
{
    auto *t = static_cast<NodeTimer *>(arg);
    if (!t->node)
        return;
    NodeTimer *outer = firing;
    firing = t;
    t->tick(t->node);
    firing = outer;
}

} // namespace

NodeTimer *startNodeTimer(const char *name, ruleNode *node, void (*tick)(ruleNode *), int sec, int usec, bool snap)
{
    auto *t = new NodeTimer{name, node, tick};
    timer *armed = snap ? timerPeriodicSnapCallback(name, fire, t, sec, usec)
                        : timerPeriodicCallback(name, fire, t, sec, usec);
    if (!armed) {
        gwsyslog(GWLOG_ERR, RULE_LOG_MODULE, "%s could not start timer %s\n", "startNodeTimer", name);
        delete t;
        return nullptr;
    }
    owners[t->name] = t;
    return t;
}

void stopNodeTimer(NodeTimer *t)
{
    if (!t)
        return;
    if (t == firing) {
        t->node = nullptr;
        deferred.push_back(t);
        timerCallback(kReaper, reap, nullptr, 0, 0);
        return;
    }
    release(t);
}

void flushNodeTimers(void)
{
    if (!deferred.empty())
        timerStopByName(kReaper);
    reap(nullptr);
}

} // namespace rules
