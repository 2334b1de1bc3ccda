-- A multi-job release before the job id led the mapping key: pair_id was a nullable column and
-- the key was (outlook_id, pair_id), so NULL job ids could repeat an Outlook id. Its event cache
-- had no `cancelled` column. No schema version.
CREATE TABLE sync_map (
  outlook_id TEXT NOT NULL,
  google_event_id TEXT NOT NULL,
  outlook_modified TEXT,
  subject TEXT,
  synced_at TEXT NOT NULL,
  pair_id TEXT,
  PRIMARY KEY (outlook_id, pair_id)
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
  ('a', 'ga-one', 'm1', 'A', '2026-02-01T08:00:00', 'pair_one'),
  ('a', 'ga-two', 'm1', 'A', '2026-02-01T08:00:00', 'pair_two'),
  ('b', 'gb-old', 'm1', 'B', '2026-02-01T08:00:00', NULL),
  ('b', 'gb-new', 'm2', 'B', '2026-02-02T08:00:00', NULL),
  ('c', 'gc', NULL, NULL, '2026-02-01T08:00:00', 'default');
INSERT INTO native_source_state VALUES ('pair_two', -7, '2026-01-31T12:00:00', 0);
INSERT INTO sync_log (timestamp, action, subject, detail) VALUES
  ('2026-02-01T08:00:00', 'created', 'A', NULL);
INSERT INTO event_cache (pair_id, outlook_id, subject, start_time, end_time, status, captured_at)
  VALUES ('pair_one', 'a', 'A', '2026-02-01T09:00:00', '2026-02-01T10:00:00', 'synced',
          '2026-02-01T08:00:00');
INSERT INTO hidden_events VALUES ('pair_one', 'x', 'Private', '2026-02-01T07:00:00');
