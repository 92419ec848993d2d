'''A RealtimeKit for tests (python3-dbusmock template): grants as the real one does, by setting
SCHED_FIFO with SCHED_RESET_ON_FORK on the thread it is given, or refuses every request when
started with the parameter {"refuse": true}. Publishes MaxRealtimePriority and RTTimeUSecMax.'''

import os

import dbus

BUS_NAME = 'org.freedesktop.RealtimeKit1'
MAIN_OBJ = '/org/freedesktop/RealtimeKit1'
MAIN_IFACE = 'org.freedesktop.RealtimeKit1'
SYSTEM_BUS = True

GRANT = ('import os; '
         'os.sched_setscheduler(int(args[0]), os.SCHED_FIFO | os.SCHED_RESET_ON_FORK, '
         'os.sched_param(int(args[1])))')
REFUSE = ('raise dbus.exceptions.DBusException("Operation not permitted", '
          'name="org.freedesktop.DBus.Error.AccessDenied")')


def load(mock, parameters):
    code = REFUSE if parameters.get('refuse', False) else GRANT
    mock.AddMethods(MAIN_IFACE, [
        ('MakeThreadRealtime', 'tu', '', code),
    ])
    mock.AddProperties(MAIN_IFACE, dbus.Dictionary({
        'MaxRealtimePriority': dbus.Int32(parameters.get('max_priority', 20)),
        'MinNiceLevel': dbus.Int32(-15),
        'RTTimeUSecMax': dbus.Int64(parameters.get('rttime_usec_max', 200000)),
    }, signature='sv'))
