-- The last release before schema versions: the current tables, user_version still 0.
CREATE TABLE sync_map (
  pair_id TEXT NOT NULL DEFAULT 'default',
  outlook_id TEXT NOT NULL,
  google_event_id TEXT NOT NULL,
  outlook_modified TEXT,
  subject TEXT,
  synced_at TEXT NOT NULL,
  PRIMARY KEY (pair_id, outlook_id)
);
CREATE TABLE native_source_state (
  pair_id TEXT PRIMARY KEY,
  calendar_id INTEGER NOT NULL,
  migrated_at TEXT NOT NULL,
  preserved_legacy_count INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE sync_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  timestamp TEXT NOT NULL,
  action TEXT NOT NULL,
  subject TEXT,
  detail TEXT
);
CREATE TABLE event_cache (
  pair_id TEXT NOT NULL,
  outlook_id TEXT NOT NULL,
  subject TEXT,
  location TEXT,
  description TEXT,
  start_time TEXT,
  end_time TEXT,
  all_day INTEGER NOT NULL DEFAULT 0,
  timezone TEXT,
  is_private INTEGER NOT NULL DEFAULT 0,
  free_busy TEXT,
  is_occurrence INTEGER NOT NULL DEFAULT 0,
  organizer TEXT,
  attendees TEXT,
  attendee_count INTEGER NOT NULL DEFAULT 0,
  has_reminder INTEGER NOT NULL DEFAULT 0,
  reminder_minutes INTEGER NOT NULL DEFAULT 0,
  modified TEXT,
  cancelled INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL,
  status_detail TEXT,
  google_event_id TEXT,
  synced_at TEXT,
  captured_at TEXT NOT NULL,
  PRIMARY KEY (pair_id, outlook_id)
);
CREATE INDEX event_cache_range ON event_cache (start_time, end_time);
CREATE TABLE hidden_events (
  pair_id TEXT NOT NULL,
  outlook_id TEXT NOT NULL,
  subject TEXT,
  hidden_at TEXT NOT NULL,
  PRIMARY KEY (pair_id, outlook_id)
);
INSERT INTO sync_map VALUES
  ('pair_one', 'hx:0000000000000000000000000000000000000000000000000000000000000001', 'tv1', 't1',
   'Meeting', '2026-03-01T08:00:00.5');
INSERT INTO native_source_state VALUES ('pair_one', -3, '2026-02-28T12:00:00', 2);
INSERT INTO sync_log (timestamp, action, subject, detail) VALUES
  ('2026-03-01T08:00:00', 'create', 'Meeting', NULL);
INSERT INTO event_cache (pair_id, outlook_id, subject, start_time, end_time, cancelled, status,
                         captured_at)
  VALUES ('pair_one', 'hx:0000000000000000000000000000000000000000000000000000000000000001',
          'Meeting', '2026-03-01T09:00:00+00:00', '2026-03-01T10:00:00+00:00', 0, 'synced',
          '2026-03-01T08:00:00');
INSERT INTO hidden_events VALUES ('pair_one', 'hx:ff', NULL, '2026-03-01T07:00:00');
