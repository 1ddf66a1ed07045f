-- Roles, permissions, their grants and the catalogue of request types.
-- Safe to apply again: existing rows are left as they are.

INSERT INTO roles (name, description) VALUES
    ('requester', 'Posts help requests, accepts a volunteer and rates the help'),
    ('volunteer', 'Finds help requests nearby and offers to help'),
    ('moderator', 'Approves or rejects new help requests'),
    ('admin',     'Manages users, roles and the request catalogue')
ON CONFLICT (name) DO NOTHING;

INSERT INTO permissions (name, resource, action, description) VALUES
    ('requests:create',    'requests',   'create',   'Create help requests'),
    ('requests:read',      'requests',   'read',     'View help requests and search the map'),
    ('requests:respond',   'requests',   'respond',  'Offer help on a request'),
    ('requests:accept',    'requests',   'accept',   'Accept a volunteer for an own request'),
    ('requests:complete',  'requests',   'complete', 'Complete an own request and rate the volunteer'),
    ('moderation:read',    'moderation', 'read',     'View the moderation queue and history'),
    ('moderation:approve', 'moderation', 'approve',  'Approve pending requests'),
    ('moderation:reject',  'moderation', 'reject',   'Reject pending requests'),
    ('users:read',         'users',      'read',     'View user profiles'),
    ('users:update',       'users',      'update',   'Update the own profile and location'),
    ('admin:manage',       'admin',      'manage',   'Administer users, roles and request types')
ON CONFLICT (name) DO NOTHING;

INSERT INTO role_permissions (role_id, permission_id)
SELECT r.id, p.id
  FROM (VALUES
        ('requester', 'requests:create'),
        ('requester', 'requests:read'),
        ('requester', 'requests:accept'),
        ('requester', 'requests:complete'),
        ('requester', 'users:read'),
        ('requester', 'users:update'),
        ('volunteer', 'requests:read'),
        ('volunteer', 'requests:respond'),
        ('volunteer', 'users:read'),
        ('volunteer', 'users:update'),
        ('moderator', 'requests:read'),
        ('moderator', 'moderation:read'),
        ('moderator', 'moderation:approve'),
        ('moderator', 'moderation:reject'),
        ('moderator', 'users:read')
       ) AS g (role_name, permission_name)
  JOIN roles r ON r.name = g.role_name
  JOIN permissions p ON p.name = g.permission_name
ON CONFLICT DO NOTHING;

-- Administrators hold every permission.
INSERT INTO role_permissions (role_id, permission_id)
SELECT r.id, p.id
  FROM roles r CROSS JOIN permissions p
 WHERE r.name = 'admin'
ON CONFLICT DO NOTHING;

INSERT INTO request_types (name, description, icon, is_active) VALUES
    ('shopping',      'Groceries, pharmacy and other errands',       'shopping-cart', TRUE),
    ('transport',     'A lift to an appointment or a station',       'car',           TRUE),
    ('household',     'Cleaning, cooking, laundry and garden work',  'home',          TRUE),
    ('companionship', 'A walk, a chat or a visit',                   'users',         TRUE),
    ('pets',          'Walking, feeding or sitting pets',            'paw',           TRUE),
    ('repairs',       'Small repairs and assembling furniture',      'wrench',        TRUE),
    ('paperwork',     'Forms, letters and dealing with offices',     'file-text',     TRUE),
    ('other',         'Any other kind of help',                      'help-circle',   TRUE),
    ('moving',        'Help with moving house (currently not offered)', 'truck',      FALSE)
ON CONFLICT (name) DO NOTHING;
