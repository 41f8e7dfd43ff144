-- The catalogue of recorded lessons, recorders, site settings and the audit log.
-- Times are TIMESTAMPTZ(3): milliseconds are kept, and the session zone is Asia/Shanghai.

CREATE TABLE courses (
  id BIGSERIAL,
  sn VARCHAR(64) NOT NULL DEFAULT '',
  name VARCHAR(255) NOT NULL DEFAULT '',
  grade VARCHAR(255) NOT NULL DEFAULT '',
  teacher_sn VARCHAR(64) NOT NULL DEFAULT '',
  teacher_name VARCHAR(255) NOT NULL DEFAULT '',
  json_path VARCHAR(1024) NOT NULL DEFAULT '',
  duration BIGINT NOT NULL DEFAULT 0,
  state INT NOT NULL DEFAULT 0,
  started_at TIMESTAMPTZ(3) NOT NULL,
  medias_count INT NOT NULL DEFAULT 0,
  media_duration BIGINT NOT NULL DEFAULT 0,
  live_id VARCHAR(255) NOT NULL DEFAULT '',
  device_id VARCHAR(64) NOT NULL DEFAULT '',
  record_sn VARCHAR(64) NOT NULL DEFAULT '',
  space_id BIGINT NOT NULL DEFAULT 0,
  space_name VARCHAR(255) NOT NULL DEFAULT '',
  classroom VARCHAR(255) NOT NULL DEFAULT '',
  status INT NOT NULL DEFAULT 0,
  created_at TIMESTAMPTZ(3) NOT NULL DEFAULT now(),
  updated_at TIMESTAMPTZ(3) NOT NULL DEFAULT now(),
  deleted_at TIMESTAMPTZ(3) NULL,
  PRIMARY KEY (id)
);
CREATE INDEX idx_courses_sn ON courses (sn);
CREATE INDEX idx_courses_state_started_at ON courses (state, started_at);
CREATE INDEX idx_courses_teacher_sn ON courses (teacher_sn);
CREATE INDEX idx_courses_deleted_at ON courses (deleted_at);

CREATE TABLE medias (
  id BIGSERIAL,
  course_sn VARCHAR(64) NOT NULL DEFAULT '',
  channel VARCHAR(255) NOT NULL DEFAULT '',
  path VARCHAR(1024) NOT NULL DEFAULT '',
  size BIGINT NOT NULL DEFAULT 0,
  duration BIGINT NOT NULL DEFAULT 0,
  cover VARCHAR(1024) NOT NULL DEFAULT '',
  started_at TIMESTAMPTZ(3) NOT NULL,
  status SMALLINT NOT NULL DEFAULT 0,
  failed_reason VARCHAR(1024) NOT NULL DEFAULT '',
  created_at TIMESTAMPTZ(3) NOT NULL DEFAULT now(),
  updated_at TIMESTAMPTZ(3) NOT NULL DEFAULT now(),
  deleted_at TIMESTAMPTZ(3) NULL,
  PRIMARY KEY (id)
);
CREATE INDEX idx_medias_course_sn ON medias (course_sn);
CREATE INDEX idx_medias_deleted_at ON medias (deleted_at);

-- status is set only by the upsert of a finished upload, to this default.
CREATE TABLE uploads (
  id BIGSERIAL,
  fsid VARCHAR(64) NOT NULL DEFAULT '',
  net_path VARCHAR(1024) NOT NULL DEFAULT '',
  media_id BIGINT NOT NULL DEFAULT 0,
  user_id BIGINT NOT NULL DEFAULT 0,
  status INT NOT NULL DEFAULT 0,
  created_at TIMESTAMPTZ(3) NOT NULL DEFAULT now(),
  updated_at TIMESTAMPTZ(3) NOT NULL DEFAULT now(),
  deleted_at TIMESTAMPTZ(3) NULL,
  PRIMARY KEY (id),
  CONSTRAINT uk_uploads_media_id_user_id UNIQUE (media_id, user_id)
);
CREATE INDEX idx_uploads_deleted_at ON uploads (deleted_at);

-- sn has no unique key, yet no number is handed out twice: a second already taken gives
-- the next one.
CREATE TABLE records (
  id BIGSERIAL,
  sn VARCHAR(64) NOT NULL DEFAULT '',
  teacher_sn VARCHAR(64) NOT NULL DEFAULT '',
  teacher_name VARCHAR(255) NOT NULL DEFAULT '',
  course_name VARCHAR(255) NOT NULL DEFAULT '',
  space_id BIGINT NOT NULL DEFAULT 0,
  space_name VARCHAR(255) NOT NULL DEFAULT '',
  used_at TIMESTAMPTZ(3) NULL,
  created_at TIMESTAMPTZ(3) NOT NULL DEFAULT now(),
  updated_at TIMESTAMPTZ(3) NOT NULL DEFAULT now(),
  deleted_at TIMESTAMPTZ(3) NULL,
  PRIMARY KEY (id)
);
CREATE INDEX idx_records_sn ON records (sn);
CREATE INDEX idx_records_deleted_at ON records (deleted_at);

-- deleted_at here is a plain column: devices are really deleted.
CREATE TABLE devices (
  id BIGSERIAL,
  name VARCHAR(255) NOT NULL DEFAULT '',
  ip VARCHAR(64) NOT NULL DEFAULT '',
  position VARCHAR(255) NOT NULL DEFAULT '',
  device_id VARCHAR(64) NOT NULL DEFAULT '',
  username VARCHAR(255) NOT NULL DEFAULT '',
  password VARCHAR(255) NOT NULL DEFAULT '',
  created_at TIMESTAMPTZ(3) NOT NULL DEFAULT now(),
  updated_at TIMESTAMPTZ(3) NOT NULL DEFAULT now(),
  deleted_at TIMESTAMPTZ(3) NULL,
  PRIMARY KEY (id),
  CONSTRAINT uk_devices_device_id_ip UNIQUE (device_id, ip)
);
CREATE INDEX idx_devices_ip ON devices (ip);

CREATE TABLE basics (
  id BIGSERIAL,
  name VARCHAR(255) NOT NULL DEFAULT '',
  logo VARCHAR(1024) NOT NULL DEFAULT '',
  watermark VARCHAR(4096) NOT NULL DEFAULT '',
  created_at TIMESTAMPTZ(3) NOT NULL DEFAULT now(),
  updated_at TIMESTAMPTZ(3) NOT NULL DEFAULT now(),
  deleted_at TIMESTAMPTZ(3) NULL,
  PRIMARY KEY (id)
);
CREATE INDEX idx_basics_deleted_at ON basics (deleted_at);

CREATE TABLE audit_logs (
  id BIGSERIAL,
  user_id BIGINT NOT NULL DEFAULT 0,
  username VARCHAR(255) NOT NULL DEFAULT '',
  ip VARCHAR(64) NOT NULL DEFAULT '',
  action VARCHAR(255) NOT NULL DEFAULT '',
  description TEXT NOT NULL DEFAULT '',
  payload TEXT NOT NULL DEFAULT '',
  response TEXT NOT NULL DEFAULT '',
  created_at TIMESTAMPTZ(3) NOT NULL DEFAULT now(),
  updated_at TIMESTAMPTZ(3) NOT NULL DEFAULT now(),
  deleted_at TIMESTAMPTZ(3) NULL,
  PRIMARY KEY (id)
);
CREATE INDEX idx_audit_logs_created_at ON audit_logs (created_at);
CREATE INDEX idx_audit_logs_deleted_at ON audit_logs (deleted_at);
